/*
 * Builds the link a host runs on, either the backend it names or one picked by trying the vendor
 * library first. MakeLink passes the options to the helper or constructor for that backend and
 * returns the link together with the backend actually used. ParseBackend supplies the request from
 * text.
 */
#include "link/backend_choice.h"

#include "link/d2xx_link.h"
#include "link/simulated_link.h"

#ifdef __linux__
#include "link/posix_serial_link.h"
#endif

namespace gyrovane::link {

namespace {

// Stands in for a backend this platform does not have, so hosts need no special case.
class UnavailableLink final : public Link {
 public:
  explicit UnavailableLink(std::string why) : why_(std::move(why)) {}
  // Leaves the caller's port pointer untouched, so there is no port to use after this failure.
  Status Open(std::string_view, std::unique_ptr<Port>*) override { return status::kNotSupported; }
  std::string LastError() const override { return why_; }

 private:
  std::string why_;
};

std::unique_ptr<D2xxLink> MakeD2xx(const BackendOptions& options) {
  auto link = options.d2xx_library.empty() ? std::make_unique<D2xxLink>()
                                           : std::make_unique<D2xxLink>(options.d2xx_library);
  // Has to be set before the link is opened, because D2xxLink::Open applies the latency while
  // opening. It clamps the value to 1 to 255 ms, so 300 becomes 255, and leaves the chip's timer
  // alone for zero.
  link->SetReceiveLatency(options.receive_latency);
  return link;
}

std::unique_ptr<Link> MakeSerial([[maybe_unused]] const BackendOptions& options) {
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
      // A named backend is returned without a load attempt, so a missing library shows only at the
      // first open or listing.
      out.link = MakeD2xx(options);
      return out;
    case Backend::Serial:
      out.backend = Backend::Serial;
      out.link = MakeSerial(options);
      return out;
    case Backend::Simulated:
      out.backend = Backend::Simulated;
      out.link = std::make_unique<SimulatedLink>(options.simulated_serials, nullptr);
      return out;
    case Backend::Auto:
      break;
  }
  auto d2xx = MakeD2xx(options);
  // Without the serial driver there is nothing to fall back to: the vendor library it is, and
  // an open then says why it cannot serve.
  if (d2xx->Load() || !HasSerialBackend()) {
    out.backend = Backend::D2xx;
    // Moves the link that was just tested, so the library it loaded stays loaded and is not looked
    // up again.
    out.link = std::move(d2xx);
    return out;
  }
  out.passed_over = d2xx->LastError();
  out.backend = Backend::Serial;
  out.link = MakeSerial(options);
  return out;
}

std::optional<Backend> ParseBackend(std::string_view name) {
  for (const Backend b : {Backend::Auto, Backend::D2xx, Backend::Serial, Backend::Simulated}) {
    // The match is exact, so a name in different letter case is not accepted.
    if (name == BackendName(b)) return b;
  }
  if (name == "sim") return Backend::Simulated;
  return std::nullopt;
}

}  // namespace gyrovane::link
