/*
 * Keeps the backends in one constant table and makes links from it. For a named backend MakeLink
 * calls that row's make function; for an automatic choice it walks the real rows in table order
 * and asks each row's ready check. ParseBackend, BackendChoices and InfoOf read the same rows, so
 * a row's place and its real flag decide what is tried and what is offered.
 */
#include "sensor/backends.h"

#include "link/d2xx_link.h"
#include "sim/simulated_link.h"
#include "sim/simulated_sensor.h"

#ifdef __linux__
#include "link/posix_serial_link.h"
#endif

namespace gyrovane::sensor {

namespace {

// Stands in for a backend this platform does not have, so hosts need no special case.
class UnavailableLink final : public link::Link {
 public:
  explicit UnavailableLink(std::string why) : why_(std::move(why)) {}
  link::Status Open(std::string_view, std::unique_ptr<link::Port>*) override {
    return link::status::kNotSupported;
  }
  std::string LastError() const override { return why_; }

 private:
  std::string why_;
};

std::unique_ptr<link::D2xxLink> MakeD2xx(const BackendOptions& options) {
  auto link = options.d2xx_library.empty() ? std::make_unique<link::D2xxLink>()
                                           : std::make_unique<link::D2xxLink>(options.d2xx_library);
  link->SetReceiveLatency(options.receive_latency);
  return link;
}

std::unique_ptr<link::Link> MakeSerial([[maybe_unused]] const BackendOptions& options) {
#ifdef __linux__
  return std::make_unique<link::PosixSerialLink>(options.serial_directory);
#else
  return std::make_unique<UnavailableLink>("the serial backend exists only on Linux");
#endif
}

std::unique_ptr<link::Link> MakeSimulated(const BackendOptions& options) {
  std::vector<std::string> serials = options.simulated_serials;
  if (serials.empty()) serials.emplace_back(sim::kSerialNumber);
  return std::make_unique<sim::SimulatedLink>(std::move(serials), nullptr);
}

// The table's function pointer must return a unique_ptr to the base link, and a function returning
// the derived one does not convert to it, hence this wrapper.
std::unique_ptr<link::Link> MakeD2xxLink(const BackendOptions& options) {
  return MakeD2xx(options);
}

bool LibraryLoads(link::Link& link, std::string* why) {
  // The cast is unchecked and holds only because the table pairs this function with MakeD2xxLink;
  // keep the two in one row.
  auto& d2xx = static_cast<link::D2xxLink&>(link);
  if (d2xx.Load()) return true;
  *why = d2xx.LastError();
  return false;
}

bool SerialDriverHere(link::Link& link, std::string* why) {
  if (HasSerialBackend()) return true;
  *why = link.LastError();
  return false;
}

// Every backend, one row each.
constexpr BackendInfo kBackends[] = {
    {link::Backend::D2xx, "through the D2XX library", true, MakeD2xxLink, LibraryLoads},
    {link::Backend::Serial, "through the serial driver", true, MakeSerial, SerialDriverHere},
    {link::Backend::Simulated, "simulated sensor, not real data", false, MakeSimulated, nullptr},
};

}  // namespace

std::span<const BackendInfo> Backends() {
  return kBackends;
}

const BackendInfo& InfoOf(link::Backend backend) {
  for (const BackendInfo& b : kBackends) {
    if (b.backend == backend) return b;
  }
  // Auto has no row in the table, so it gets this one, whose make is null and must not be called.
  // It is static so that the returned reference stays valid.
  static constexpr BackendInfo kAuto{link::Backend::Auto, "the first backend that loads", false,
                                     nullptr, nullptr};
  return kAuto;
}

std::string BackendChoices(bool with_simulated) {
  std::vector<std::string_view> names{"auto"};
  for (const BackendInfo& b : kBackends) {
    if (b.real || with_simulated) names.push_back(link::BackendName(b.backend));
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with " or ", the others with commas: three names give "a, b or c",
    // two give "a or b".
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

bool HasSerialBackend() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

ChosenLink MakeLink(link::Backend requested, const BackendOptions& options) {
  ChosenLink out;
  out.backend = requested;
  if (requested != link::Backend::Auto) {
    // Auto is excluded above, so make is not null here. The ready check is not asked: a named
    // backend is returned even where it cannot serve, and its open reports that.
    out.link = InfoOf(requested).make(options);
    return out;
  }
  // The first real backend that can serve here; where none can, the first, whose open then
  // says why it cannot.
  ChosenLink first;
  for (const BackendInfo& b : kBackends) {
    if (!b.real) continue;
    std::unique_ptr<link::Link> link = b.make(options);
    std::string why;
    if (b.ready == nullptr || b.ready(*link, &why)) {
      out.backend = b.backend;
      out.link = std::move(link);
      return out;
    }
    // Kept only from the first real backend that fails; links made later are dropped at the end of
    // their turn.
    if (!first.link) {
      first.backend = b.backend;
      first.link = std::move(link);
    }
    // Only the first reason is kept, even when several backends are passed over before one serves.
    if (out.passed_over.empty()) out.passed_over = why;
  }
  first.passed_over.clear();
  // The table has real rows, so first.link is set by now. The reason gathered in out is dropped,
  // since nothing was chosen in the failed backend's place.
  return first;
}

std::optional<link::Backend> ParseBackend(std::string_view name) {
  if (name == link::BackendName(link::Backend::Auto)) return link::Backend::Auto;
  for (const BackendInfo& b : kBackends) {
    if (name == link::BackendName(b.backend)) return b.backend;
  }
  if (name == "sim") return link::Backend::Simulated;
  return std::nullopt;
}

}  // namespace gyrovane::sensor
