#include "link/d2xx_link.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <utility>

#include "link/d2xx_abi.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace gyrovane::link {

namespace {

std::string PathText(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

#ifdef _WIN32
using NativeModule = HMODULE;

std::string Utf8(const wchar_t* text, int length) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

std::string WindowsErrorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? Utf8(text, static_cast<int>(n)) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out + " (error " + std::to_string(code) + ")";
}
#else
using NativeModule = void*;
#endif

// Owns one loaded module and unloads it when it goes.
class ModuleHandle {
 public:
  ModuleHandle() = default;
  explicit ModuleHandle(NativeModule m) : m_(m) {}
  ~ModuleHandle() { Reset(); }
  ModuleHandle(ModuleHandle&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  ModuleHandle& operator=(ModuleHandle&& o) noexcept {
    if (this != &o) {
      Reset();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  ModuleHandle(const ModuleHandle&) = delete;
  ModuleHandle& operator=(const ModuleHandle&) = delete;

  explicit operator bool() const { return m_ != nullptr; }

  // The loader hands out untyped addresses; each is given the type the library declares for it.
  template <class Fn>
  Fn Symbol(const char* name) const {
#ifdef _WIN32
    return std::bit_cast<Fn>(GetProcAddress(m_, name));
#else
    return std::bit_cast<Fn>(dlsym(m_, name));
#endif
  }

 private:
  void Reset() {
    if (m_ == nullptr) return;
#ifdef _WIN32
    FreeLibrary(m_);
#else
    dlclose(m_);
#endif
    m_ = nullptr;
  }
  NativeModule m_ = nullptr;
};

// Loads the module, or says why not. `path` is empty (the platform's name, safe search only)
// or absolute.
ModuleHandle LoadModule(const std::filesystem::path& path, std::string* why) {
  const std::string shown = path.empty() ? std::string(kD2xxLibraryName) : PathText(path);
#ifdef _WIN32
  HMODULE m = nullptr;
  DWORD error = 0;
  if (path.empty()) {
    m = LoadLibraryExW(L"FTD2XX.DLL", nullptr,
                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    error = GetLastError();
    if (m == nullptr && error == ERROR_INVALID_PARAMETER) {
      // A system without the restricted search flags: the system directory alone, by full path.
      std::array<wchar_t, MAX_PATH> dir{};
      const UINT n = GetSystemDirectoryW(dir.data(), MAX_PATH);
      if (n > 0 && n < MAX_PATH) {
        const std::wstring full = std::wstring(dir.data(), n) + L"\\FTD2XX.DLL";
        m = LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        error = GetLastError();
      }
    }
  } else {
    m = LoadLibraryExW(path.c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    error = GetLastError();
    if (m == nullptr && error == ERROR_INVALID_PARAMETER) {
      m = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      error = GetLastError();
    }
  }
  if (m == nullptr) *why = "library " + shown + " not found: " + WindowsErrorText(error);
  return ModuleHandle(m);
#else
  dlerror();
  void* m = dlopen(shown.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m == nullptr) {
    const char* e = dlerror();
    *why = "library " + shown + " not found: " + (e != nullptr ? e : "no reason given");
  }
  return ModuleHandle(m);
#endif
}

}  // namespace

struct D2xxLink::Library {
  ModuleHandle module;
  d2xx::OpenExFn OpenEx = nullptr;
  d2xx::PurgeFn Purge = nullptr;
  d2xx::SetDivisorFn SetDivisor = nullptr;
  d2xx::SetDataCharacteristicsFn SetDataCharacteristics = nullptr;
  d2xx::SetFlowControlFn SetFlowControl = nullptr;
  d2xx::SetTimeoutsFn SetTimeouts = nullptr;
  d2xx::SetRtsFn SetRts = nullptr;
  d2xx::WriteFn Write = nullptr;
  d2xx::GetQueueStatusFn GetQueueStatus = nullptr;
  d2xx::ReadFn Read = nullptr;
  d2xx::CloseFn Close = nullptr;
  d2xx::SetLatencyTimerFn SetLatencyTimer = nullptr;
  d2xx::CreateDeviceInfoListFn CreateDeviceInfoList = nullptr;
  d2xx::GetDeviceInfoDetailFn GetDeviceInfoDetail = nullptr;

  // Resolves the whole table at once, so a library missing any function the control calls is
  // refused before a device is touched, rather than failing half-way through an open. The
  // listing functions only serve hosts that list sensors, and the latency timer only makes
  // arrival times finer: without them, opening still works.
  static std::shared_ptr<Library> Bind(ModuleHandle module, const std::string& shown,
                                       std::string* why) {
    auto lib = std::make_shared<Library>();
    std::vector<const char*> missing;
    const auto bind = [&](auto& slot, const char* name) {
      slot = module.Symbol<std::remove_reference_t<decltype(slot)>>(name);
      if (slot == nullptr) missing.push_back(name);
    };
    const auto bind_optional = [&](auto& slot, const char* name) {
      slot = module.Symbol<std::remove_reference_t<decltype(slot)>>(name);
    };
    bind(lib->OpenEx, "FT_OpenEx");
    bind(lib->Purge, "FT_Purge");
    bind(lib->SetDivisor, "FT_SetDivisor");
    bind(lib->SetDataCharacteristics, "FT_SetDataCharacteristics");
    bind(lib->SetFlowControl, "FT_SetFlowControl");
    bind(lib->SetTimeouts, "FT_SetTimeouts");
    bind(lib->SetRts, "FT_SetRts");
    bind(lib->Write, "FT_Write");
    bind(lib->GetQueueStatus, "FT_GetQueueStatus");
    bind(lib->Read, "FT_Read");
    bind(lib->Close, "FT_Close");
    bind_optional(lib->SetLatencyTimer, "FT_SetLatencyTimer");
    bind_optional(lib->CreateDeviceInfoList, "FT_CreateDeviceInfoList");
    bind_optional(lib->GetDeviceInfoDetail, "FT_GetDeviceInfoDetail");
    if (!missing.empty()) {
      std::string names;
      for (const char* n : missing) names += (names.empty() ? "" : ", ") + std::string(n);
      *why = (missing.size() == 1 ? "function " : "functions ") + names + " missing from " + shown;
      return nullptr;
    }
    lib->module = std::move(module);
    return lib;
  }
};

namespace {

std::uint8_t StopBitsCode(StopBits s) {
  return s == StopBits::Two ? d2xx::kStopBits2 : d2xx::kStopBits1;
}

std::uint8_t ParityCode(Parity p) {
  switch (p) {
    case Parity::Odd:
      return d2xx::kParityOdd;
    case Parity::Even:
      return d2xx::kParityEven;
    case Parity::None:
      break;
  }
  return d2xx::kParityNone;
}

class D2xxPort final : public Port {
 public:
  D2xxPort(std::shared_ptr<D2xxLink::Library> lib, d2xx::FtHandle h,
           std::shared_ptr<std::string> last_error)
      : lib_(std::move(lib)), h_(h), last_error_(std::move(last_error)) {}
  ~D2xxPort() override {
    if (h_ != nullptr) lib_->Close(h_);
  }
  D2xxPort(const D2xxPort&) = delete;
  D2xxPort& operator=(const D2xxPort&) = delete;

  Status Purge() override {
    return h_ != nullptr ? lib_->Purge(h_, d2xx::kPurgeRx | d2xx::kPurgeTx)
                         : status::kInvalidHandle;
  }
  // The chip derives its rate from a 3 MHz reference and a divisor; a rate that no whole
  // divisor gives is refused rather than rounded.
  Status SetBaudRate(std::uint32_t baud) override {
    if (h_ == nullptr) return status::kInvalidHandle;
    if (baud == 0 || d2xx::kBaudReference % baud != 0 || d2xx::kBaudReference / baud > 0xFFFF) {
      *last_error_ = std::to_string(baud) + " baud is not a whole divisor of the 3 MHz reference";
      return status::kInvalidBaudRate;
    }
    return lib_->SetDivisor(h_, static_cast<std::uint16_t>(d2xx::kBaudReference / baud));
  }
  Status SetFraming(Framing f) override {
    if (h_ == nullptr) return status::kInvalidHandle;
    if (f.data_bits != 7 && f.data_bits != 8) return status::kInvalidParameter;
    return lib_->SetDataCharacteristics(h_, f.data_bits, StopBitsCode(f.stop_bits),
                                        ParityCode(f.parity));
  }
  Status SetFlowControl(FlowControl flow) override {
    if (h_ == nullptr) return status::kInvalidHandle;
    return lib_->SetFlowControl(
        h_, flow == FlowControl::RtsCts ? d2xx::kFlowRtsCts : d2xx::kFlowNone, 0, 0);
  }
  Status SetTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) override {
    if (h_ == nullptr) return status::kInvalidHandle;
    return lib_->SetTimeouts(h_, static_cast<d2xx::Dword>(read.count()),
                             static_cast<d2xx::Dword>(write.count()));
  }
  Status SetRts() override { return h_ != nullptr ? lib_->SetRts(h_) : status::kInvalidHandle; }
  Status Write(std::string_view bytes, std::uint32_t* written) override {
    *written = 0;
    if (h_ == nullptr) return status::kInvalidHandle;
    // The library's declaration takes a writable pointer; it only reads through it.
    return lib_->Write(h_, const_cast<char*>(bytes.data()), static_cast<d2xx::Dword>(bytes.size()),
                       written);
  }
  Status BytesQueued(std::uint32_t* queued) override {
    return h_ != nullptr ? lib_->GetQueueStatus(h_, queued) : status::kInvalidHandle;
  }
  Status Read(std::span<char> into, std::uint32_t* read) override {
    *read = 0;
    if (h_ == nullptr) return status::kInvalidHandle;
    return lib_->Read(h_, into.data(), static_cast<d2xx::Dword>(into.size()), read);
  }
  Status Close() override {
    if (h_ == nullptr) return status::kInvalidHandle;
    // Forgotten before the call: whatever the library answers, the handle is not used again.
    return lib_->Close(std::exchange(h_, nullptr));
  }

 private:
  std::shared_ptr<D2xxLink::Library> lib_;
  d2xx::FtHandle h_;
  std::shared_ptr<std::string> last_error_;
};

}  // namespace

D2xxLink::D2xxLink() = default;

D2xxLink::D2xxLink(std::filesystem::path library) : path_(std::move(library)) {}

D2xxLink::~D2xxLink() = default;

bool D2xxLink::Load() {
  if (lib_ != nullptr) return true;
  if (!path_.empty() && !path_.is_absolute()) {
    *last_error_ = "library path " + PathText(path_) + " is not absolute; refusing to load it";
    return false;
  }
  std::string why;
  ModuleHandle module = LoadModule(path_, &why);
  if (!module) {
    *last_error_ = why;
    return false;
  }
  const std::string shown = path_.empty() ? std::string(kD2xxLibraryName) : PathText(path_);
  lib_ = Library::Bind(std::move(module), shown, &why);
  if (lib_ == nullptr) {
    *last_error_ = why;
    return false;
  }
  return true;
}

Status D2xxLink::Open(std::string_view serial, std::unique_ptr<Port>* port) {
  // The text goes to the library as given, spaces and all: the serial number in a device's
  // EEPROM is the vendor's to choose, and the library does the matching. The library reads a
  // C string, so it sees the text up to any zero byte.
  std::string text(serial.substr(0, serial.find('\0')));
  if (!Load()) return status::kOtherError;
  d2xx::FtHandle h = nullptr;
  const Status st = lib_->OpenEx(text.data(), d2xx::kOpenBySerialNumber, &h);
  if (st != status::kOk) {
    *last_error_ =
        "could not open the device with serial number " + text + ": " + std::string(StatusName(st));
    return st;
  }
  if (h == nullptr) {
    // Success without a handle: nothing could be closed later, so it is not taken as open.
    *last_error_ = "the library opened " + text + " but gave no handle";
    return status::kOtherError;
  }
  if (receive_latency_.count() > 0 && lib_->SetLatencyTimer != nullptr) {
    // A refusal is no reason to fail the open: with the chip's own timer every byte still
    // arrives, only in larger batches. A library that refuses 1 ms gets the next best.
    const auto ms = static_cast<std::uint8_t>(std::clamp<std::int64_t>(
        receive_latency_.count(), d2xx::kLatencyTimerMinMs, d2xx::kLatencyTimerMaxMs));
    if (lib_->SetLatencyTimer(h, ms) != status::kOk && ms == 1) lib_->SetLatencyTimer(h, 2);
  }
  *port = std::make_unique<D2xxPort>(lib_, h, last_error_);
  last_error_->clear();
  return status::kOk;
}

std::vector<DeviceInfo> D2xxLink::ListDevices() {
  std::vector<DeviceInfo> out;
  if (!Load()) return out;
  if (lib_->CreateDeviceInfoList == nullptr || lib_->GetDeviceInfoDetail == nullptr) {
    *last_error_ =
        "sensors cannot be listed: the library lacks FT_CreateDeviceInfoList or "
        "FT_GetDeviceInfoDetail (opening by serial number still works)";
    return out;
  }
  d2xx::Dword count = 0;
  if (const Status st = lib_->CreateDeviceInfoList(&count); st != status::kOk) {
    *last_error_ = "the device list could not be read: " + std::string(StatusName(st));
    return out;
  }
  // A bound on what a wrong count could make us ask for; no bus holds this many devices.
  constexpr d2xx::Dword kMaxDevices = 1024;
  for (d2xx::Dword i = 0; i < std::min(count, kMaxDevices); ++i) {
    d2xx::Dword flags = 0, type = 0, id = 0, location = 0;
    d2xx::FtHandle handle = nullptr;
    // Larger than the library fills, and zeroed, so each text ends inside its buffer.
    std::array<char, 4 * d2xx::kSerialBufferSize> serial{};
    std::array<char, 4 * d2xx::kDescriptionBufferSize> description{};
    if (lib_->GetDeviceInfoDetail(i, &flags, &type, &id, &location, serial.data(),
                                  description.data(), &handle) != status::kOk) {
      continue;
    }
    serial.back() = '\0';
    description.back() = '\0';
    DeviceInfo d{serial.data(),
                 description.data(),
                 Backend::D2xx,
                 (flags & d2xx::kDeviceOpenedFlag) != 0,
                 "",
                 ""};
    // The library gives the USB vendor in the high half of the id and the product in the low.
    if (id != 0) {
      std::array<char, 16> text{};
      std::snprintf(text.data(), text.size(), "%04x:%04x", static_cast<unsigned>(id >> 16),
                    static_cast<unsigned>(id & 0xFFFF));
      d.usb_id = text.data();
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace gyrovane::link
