/*
 * Turns a backend name or request into a link object that a host can open and list sensors with.
 * ParseBackend maps text to a Backend, and MakeLink builds the matching link and reports which one
 * it chose. Only an automatic request tries to load the vendor library here, falling back to the
 * serial driver where the build has one. Where it has none, a request for serial still yields a
 * link, one that refuses to open and gives the reason.
 */
#include "link/backend.h"

#include "link/d2xx_link.h"
#include "link/simulated_backend.h"

#ifdef __linux__
#include "link/posix_serial_link.h"
#endif

namespace gyrovane::link {

namespace {

// Stands in for a backend this platform does not have, so hosts need no special case.
class UnavailableLink final : public ListingLink {
 public:
  explicit UnavailableLink(std::string why) : why_(std::move(why)) {}
  // Fails without setting the handle, so a caller never gets one from here. That is why the calls
  // below that take a handle answer kInvalidHandle.
  Status OpenEx(const std::string&, std::uint32_t, Handle*) override {
    return status::kNotSupported;
  }
  Status Purge(Handle, std::uint32_t) override { return status::kInvalidHandle; }
  Status SetDivisor(Handle, std::uint16_t) override { return status::kInvalidHandle; }
  Status SetDataCharacteristics(Handle, std::uint8_t, std::uint8_t, std::uint8_t) override {
    return status::kInvalidHandle;
  }
  Status SetFlowControl(Handle, std::uint16_t, std::uint8_t, std::uint8_t) override {
    return status::kInvalidHandle;
  }
  Status SetTimeouts(Handle, std::uint32_t, std::uint32_t) override {
    return status::kInvalidHandle;
  }
  Status SetRts(Handle) override { return status::kInvalidHandle; }
  // The count is zeroed even on failure, so a caller that reads it sees that nothing was sent.
  Status Write(Handle, const void*, std::uint32_t, std::uint32_t* written) override {
    *written = 0;
    return status::kInvalidHandle;
  }
  Status GetQueueStatus(Handle, std::uint32_t*) override { return status::kInvalidHandle; }
  Status Read(Handle, void*, std::uint32_t, std::uint32_t* read) override {
    *read = 0;
    return status::kInvalidHandle;
  }
  Status Close(Handle) override { return status::kInvalidHandle; }
  std::vector<DeviceInfo> ListDevices() override { return {}; }
  std::string LastError() const override { return why_; }

 private:
  std::string why_;
};

// An empty path selects the default constructor, which leaves the choice of library to D2xxLink.
// Nothing is loaded yet.
std::unique_ptr<D2xxLink> MakeD2xx(const BackendOptions& options) {
  return options.d2xx_library.empty() ? std::make_unique<D2xxLink>()
                                      : std::make_unique<D2xxLink>(options.d2xx_library);
}

// The options go unused outside Linux, hence maybe_unused.
std::unique_ptr<ListingLink> MakeSerial([[maybe_unused]] const BackendOptions& options) {
#ifdef __linux__
  return std::make_unique<PosixSerialLink>(options.serial_directory);
#else
  return std::make_unique<UnavailableLink>("the serial backend exists only on Linux");
#endif
}

}  // namespace

bool HasSerialBackend() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

ChosenLink MakeLink(Backend requested, const BackendOptions& options) {
  ChosenLink out;
  switch (requested) {
    case Backend::D2xx:
      out.backend = Backend::D2xx;
      out.link = MakeD2xx(options);
      return out;
    case Backend::Serial:
      out.backend = Backend::Serial;
      out.link = MakeSerial(options);
      return out;
    case Backend::Simulated:
      out.backend = Backend::Simulated;
      out.link = std::make_unique<SimulatedBackend>(options.simulated_serials);
      return out;
    // Leaves the switch for the fallback logic below, the one path that does not return from its
    // case.
    case Backend::Auto:
      break;
  }
  auto d2xx = MakeD2xx(options);
  // Without the serial driver there is nothing to fall back to: the vendor library it is, and
  // an open then says why it cannot serve.
  if (d2xx->Load() || !HasSerialBackend()) {
    out.backend = Backend::D2xx;
    out.link = std::move(d2xx);
    return out;
  }
  // Must be read before returning, as the rejected link is destroyed with this function's scope.
  out.passed_over = d2xx->LastError();
  out.backend = Backend::Serial;
  out.link = MakeSerial(options);
  return out;
}

std::optional<Backend> ParseBackend(std::string_view name) {
  // A new backend has to be added to this list too, or its name will not parse.
  for (const Backend b : {Backend::Auto, Backend::D2xx, Backend::Serial, Backend::Simulated}) {
    if (name == BackendName(b)) return b;
  }
  if (name == "sim") return Backend::Simulated;
  return std::nullopt;
}

}  // namespace gyrovane::link
