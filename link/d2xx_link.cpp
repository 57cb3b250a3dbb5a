#include "link/d2xx_link.h"

#include <algorithm>
#include <array>
#include <bit>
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
  d2xx::CreateDeviceInfoListFn CreateDeviceInfoList = nullptr;
  d2xx::GetDeviceInfoDetailFn GetDeviceInfoDetail = nullptr;

  // Resolves the whole table at once, so a library missing any function the control calls is
  // refused before a device is touched, rather than failing half-way through an open. The
  // listing functions only serve hosts that list sensors: without them, opening still works.
  static std::unique_ptr<Library> Bind(ModuleHandle module, const std::string& shown,
                                       std::string* why) {
    auto lib = std::make_unique<Library>();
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

D2xxLink::D2xxLink() = default;

D2xxLink::D2xxLink(std::filesystem::path library) : path_(std::move(library)) {}

D2xxLink::~D2xxLink() {
  if (lib_ != nullptr) {
    for (Handle h : open_) lib_->Close(h);
  }
}

bool D2xxLink::Load() {
  if (lib_ != nullptr) return true;
  if (!path_.empty() && !path_.is_absolute()) {
    last_error_ = "library path " + PathText(path_) + " is not absolute; refusing to load it";
    return false;
  }
  std::string why;
  ModuleHandle module = LoadModule(path_, &why);
  if (!module) {
    last_error_ = why;
    return false;
  }
  const std::string shown = path_.empty() ? std::string(kD2xxLibraryName) : PathText(path_);
  lib_ = Library::Bind(std::move(module), shown, &why);
  if (lib_ == nullptr) {
    last_error_ = why;
    return false;
  }
  return true;
}

bool D2xxLink::Known(Handle h) const {
  return lib_ != nullptr && h != nullptr && std::find(open_.begin(), open_.end(), h) != open_.end();
}

Status D2xxLink::OpenEx(const std::string& serial, std::uint32_t flags, Handle* handle) {
  // The text goes to the library as given, spaces and all: the serial number in a device's
  // EEPROM is the vendor's to choose, and the library does the matching. The library reads a
  // C string, so it sees the text up to any zero byte.
  if (flags != kOpenBySerialNumber) {
    last_error_ = "only opening by serial number is supported";
    return status::kInvalidParameter;
  }
  const std::string text = serial.c_str();
  if (!Load()) return status::kOtherError;
  std::string copy = text;  // the library takes a pointer to writable text
  d2xx::FtHandle h = nullptr;
  const Status st = lib_->OpenEx(copy.data(), flags, &h);
  if (st != status::kOk) {
    last_error_ =
        "could not open the device with serial number " + text + ": " + std::string(StatusName(st));
    return st;
  }
  if (h == nullptr) {
    // Success without a handle: nothing could be closed later, so it is not taken as open.
    last_error_ = "the library opened " + text + " but gave no handle";
    return status::kOtherError;
  }
  open_.push_back(h);
  *handle = h;
  last_error_.clear();
  return status::kOk;
}

Status D2xxLink::Purge(Handle h, std::uint32_t mask) {
  return Known(h) ? lib_->Purge(h, mask) : status::kInvalidHandle;
}

Status D2xxLink::SetDivisor(Handle h, std::uint16_t divisor) {
  return Known(h) ? lib_->SetDivisor(h, divisor) : status::kInvalidHandle;
}

Status D2xxLink::SetDataCharacteristics(Handle h, std::uint8_t word_length, std::uint8_t stop_bits,
                                        std::uint8_t parity) {
  return Known(h) ? lib_->SetDataCharacteristics(h, word_length, stop_bits, parity)
                  : status::kInvalidHandle;
}

Status D2xxLink::SetFlowControl(Handle h, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) {
  return Known(h) ? lib_->SetFlowControl(h, flow, xon, xoff) : status::kInvalidHandle;
}

Status D2xxLink::SetTimeouts(Handle h, std::uint32_t read_ms, std::uint32_t write_ms) {
  return Known(h) ? lib_->SetTimeouts(h, read_ms, write_ms) : status::kInvalidHandle;
}

Status D2xxLink::SetRts(Handle h) {
  return Known(h) ? lib_->SetRts(h) : status::kInvalidHandle;
}

Status D2xxLink::Write(Handle h, const void* bytes, std::uint32_t count, std::uint32_t* written) {
  *written = 0;
  if (!Known(h)) return status::kInvalidHandle;
  // The library's declaration takes a writable pointer; it only reads through it.
  return lib_->Write(h, const_cast<void*>(bytes), count, written);
}

Status D2xxLink::GetQueueStatus(Handle h, std::uint32_t* queued) {
  return Known(h) ? lib_->GetQueueStatus(h, queued) : status::kInvalidHandle;
}

Status D2xxLink::Read(Handle h, void* buffer, std::uint32_t count, std::uint32_t* read) {
  *read = 0;
  return Known(h) ? lib_->Read(h, buffer, count, read) : status::kInvalidHandle;
}

Status D2xxLink::Close(Handle h) {
  if (!Known(h)) return status::kInvalidHandle;
  // Forgotten before the call: whatever the library answers, the handle is not used again.
  open_.erase(std::find(open_.begin(), open_.end(), h));
  return lib_->Close(h);
}

std::vector<DeviceInfo> D2xxLink::ListDevices() {
  std::vector<DeviceInfo> out;
  if (!Load()) return out;
  if (lib_->CreateDeviceInfoList == nullptr || lib_->GetDeviceInfoDetail == nullptr) {
    last_error_ =
        "sensors cannot be listed: the library lacks FT_CreateDeviceInfoList or "
        "FT_GetDeviceInfoDetail (opening by serial number still works)";
    return out;
  }
  d2xx::Dword count = 0;
  if (const Status st = lib_->CreateDeviceInfoList(&count); st != status::kOk) {
    last_error_ = "the device list could not be read: " + std::string(StatusName(st));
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
    out.push_back(
        {serial.data(), description.data(), Backend::D2xx, (flags & d2xx::kDeviceOpenedFlag) != 0});
  }
  return out;
}

}  // namespace gyrovane::link
