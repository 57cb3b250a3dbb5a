// The link over the vendor's D2XX library, bound by name the first time it is needed. The
// library is looked for only where a planted copy cannot be picked up: on Windows the
// application's directory and the system directory (never the current directory), elsewhere the
// dynamic loader's standard search. A library that is missing, or lacks one of the functions,
// makes every open fail with a reason in LastError.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "link/device_list.h"

namespace gyrovane::link {

#ifdef _WIN32
inline constexpr char kD2xxLibraryName[] = "FTD2XX.DLL";
#else
inline constexpr char kD2xxLibraryName[] = "libftd2xx.so";
#endif

class D2xxLink final : public ListingLink {
 public:
  // The library by its platform name, from the safe places only.
  D2xxLink();
  // The library at `library`, which must be an absolute path: a relative one is refused, so the
  // current directory never decides what gets loaded. For tests and unusual installs.
  explicit D2xxLink(std::filesystem::path library);
  // Closes what is still open, then unloads the library.
  ~D2xxLink() override;
  D2xxLink(const D2xxLink&) = delete;
  D2xxLink& operator=(const D2xxLink&) = delete;

  // Binds the library now, unless it is bound already; false, with the reason in LastError,
  // when it cannot be loaded or lacks a function. A failed attempt is tried again next time, so
  // a library installed while the host runs is found.
  bool Load();
  bool loaded() const { return lib_ != nullptr; }

  // Opens by serial number only (flags kOpenBySerialNumber). The other operations accept only
  // a handle this link opened and has not closed; any other gets kInvalidHandle without
  // reaching the library, which need not survive a stale handle.
  Status OpenEx(const std::string& serial, std::uint32_t flags, Handle* handle) override;
  Status Purge(Handle h, std::uint32_t mask) override;
  Status SetDivisor(Handle h, std::uint16_t divisor) override;
  Status SetDataCharacteristics(Handle h, std::uint8_t word_length, std::uint8_t stop_bits,
                                std::uint8_t parity) override;
  Status SetFlowControl(Handle h, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) override;
  Status SetTimeouts(Handle h, std::uint32_t read_ms, std::uint32_t write_ms) override;
  Status SetRts(Handle h) override;
  Status Write(Handle h, const void* bytes, std::uint32_t count, std::uint32_t* written) override;
  Status GetQueueStatus(Handle h, std::uint32_t* queued) override;
  Status Read(Handle h, void* buffer, std::uint32_t count, std::uint32_t* read) override;
  Status Close(Handle h) override;

  // The devices in the library's device-information list (empty when it cannot be loaded).
  std::vector<DeviceInfo> ListDevices() override;
  std::string LastError() const override { return last_error_; }

 private:
  struct Library;  // the loaded module and its table of functions
  bool Known(Handle h) const;

  std::filesystem::path path_;  // empty: the platform's name through the safe search
  std::unique_ptr<Library> lib_;
  std::vector<Handle> open_;
  std::string last_error_;
};

}  // namespace gyrovane::link
