// The link over the vendor's D2XX library, bound by name the first time it is needed. The
// library is looked for only where a planted copy cannot be picked up: on Windows the
// application's directory and the system directory (never the current directory), elsewhere the
// dynamic loader's standard search. A library that is missing, or lacks one of the functions,
// makes every open fail with a reason in LastError. Only this backend knows the library's
// codes for baud rates, framing and handshakes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "link/link.h"

namespace gyrovane::link {

#ifdef _WIN32
inline constexpr char kD2xxLibraryName[] = "FTD2XX.DLL";
#else
inline constexpr char kD2xxLibraryName[] = "libftd2xx.so";
#endif

class D2xxLink final : public Link {
 public:
  // The library by its platform name, from the safe places only.
  D2xxLink();
  // The library at `library`, which must be an absolute path: a relative one is refused, so the
  // current directory never decides what gets loaded. For tests and unusual installs.
  explicit D2xxLink(std::filesystem::path library);
  // The library stays loaded while a port opened through it lives.
  ~D2xxLink() override;
  D2xxLink(const D2xxLink&) = delete;
  D2xxLink& operator=(const D2xxLink&) = delete;

  // Binds the library now, unless it is bound already; false, with the reason in LastError,
  // when it cannot be loaded or lacks a function the control calls. A failed attempt is tried
  // again next time, so a library installed while the host runs is found.
  bool Load();
  bool loaded() const { return lib_ != nullptr; }

  // How long the chip may hold received bytes that do not fill a USB packet before it hands
  // them over: set on the device at each open, within what the chips take (1 to 255 ms).
  // Zero (the default) leaves the chip's own setting, 16 ms unless its EEPROM says otherwise,
  // and the library calls of an open exactly as the control has always made them. A host that
  // times samples by their arrival wants it short: with 16 ms a stream arrives in batches that
  // hide when its records were sent.
  void SetReceiveLatency(std::chrono::milliseconds latency) { receive_latency_ = latency; }

  // The text goes to the library as given. The port's calls reach the library only until its
  // close; afterwards they fail with kInvalidHandle, since the library need not survive a
  // stale handle. A port that is destroyed open is closed.
  Status Open(std::string_view serial, std::unique_ptr<Port>* port) override;
  // The devices in the library's device-information list (empty when it cannot be loaded or
  // lacks the listing functions, with the reason in LastError).
  std::vector<DeviceInfo> ListDevices() override;
  std::string LastError() const override { return *last_error_; }

  struct Library;  // the loaded module and its table of functions

 private:
  std::filesystem::path path_;  // empty: the platform's name through the safe search
  std::chrono::milliseconds receive_latency_{0};
  std::shared_ptr<Library> lib_;
  // Shared with the ports, which report their failures here too.
  std::shared_ptr<std::string> last_error_ = std::make_shared<std::string>();
};

}  // namespace gyrovane::link
