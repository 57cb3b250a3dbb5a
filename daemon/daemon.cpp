/*
 * Owns a set of sensors and serves them to clients from one loop. The constructor listens, builds
 * the hub and the server, then adds simulated, named, listed and configured sensors, each built by
 * Make and looked up in the hub by its serial. Run blocks in the server's loop while a second
 * thread repeats the listing and posts what changed, so that the hub gains sensors on the loop's
 * thread and not on the lister's. Reload reads the file and the listing again. At the end the
 * lister stops first, and the hub lets go of the publisher before it is destroyed.
 */
#include "daemon/daemon.h"

#include <fmt/format.h>

#include <chrono>

#include "about/version.h"
#include "daemon/service_notify.h"
#include "sensor/failure.h"
#include "timing/clock.h"

namespace gyrovane::daemon {

// Both ends are included: four sensors get -150, -50, 50 and 150. A single one gets 0, which also
// keeps count - 1 from being a zero divisor.
double SimulatedSkewPpm(int index, int count) {
  if (count <= 1) return 0;
  return -150.0 + 300.0 * static_cast<double>(index) / static_cast<double>(count - 1);
}

std::string SimulatedSerial(int index) {
  return fmt::format("SIM{:05}", index + 1);
}

Daemon::Daemon(DaemonOptions options, const SocketPlace& place) : options_(std::move(options)) {
  if (options_.hub.release.empty()) options_.hub.release = GYROVANE_VERSION_STRING;
  // One clock for every sensor: the host's monotonic clock, with UTC this far from it.
  const SteadyClock clock;
  start_us_ = clock.NowUs();
  // Taken once, so that adding it to a monotonic time gives UTC by the same offset for the whole
  // run, even if the wall clock is set later.
  options_.hub.utc_offset_us = clock.UtcNowUs() - start_us_;
  options_.sensor.ticks = &ticks_;
  DaemonConfig config;
  // Read before the socket exists: a file at fault throws with nothing to undo.
  if (!options_.config.empty()) config = ReadConfig(options_.config);

  // Listening first: a second daemon on the same socket is refused before it opens anything.
  listener_ = std::make_unique<UnixListener>(place.path, place.access);
  socket_path_ = place.path;
  hub_ = std::make_unique<Hub>(options_.hub);
  server_ = std::make_unique<Server>(*hub_, *listener_, options_.server);
  server_->on_reload = [this] { Reload(); };
  // Comes after the server is made, because the publisher's reports are posted to it.
  if (options_.publish) StartPublishing(*options_.publish);

  for (int i = 0; i < options_.simulate; ++i) {
    hub_->AddSensor(Make(SimulatedSerial(i), link::Backend::Simulated, options_.settings,
                         SimulatedSkewPpm(i, options_.simulate), options_.profile));
  }
  // A simulated source concerns the simulated sensors above; serials named on the command line are
  // then looked for with Auto.
  const link::Backend backend = options_.source.backend == link::Backend::Simulated
                                    ? link::Backend::Auto
                                    : options_.source.backend;
  for (const std::string& serial : options_.serials) {
    if (hub_->Find(serial) != nullptr) continue;
    hub_->AddSensor(Make(serial, backend, options_.settings, 0, options_.profile));
  }
  all_ = options_.all || config.all;
  if (all_) AddListed();
  AddConfigured(config);
}

// Also runs when Run was not called or threw, so it repeats Run's closing steps; those already
// done find empty pointers or a joined thread. The feed goes before the server because its report
// callback holds a plain pointer to it.
Daemon::~Daemon() {
  StopLister();
  hub_->CloseSensors();
  hub_->SetFeed(nullptr);
  feed_.reset();
  server_.reset();
  listener_.reset();
  hub_->CloseSensors();
}

void Daemon::StartPublishing(fleet::PublisherOptions publish) {
#ifdef GYROVANE_HAVE_LIBNATS
  publish.utc_offset_us = options_.hub.utc_offset_us;
  // Reports come from the publisher's thread; the loop tells them as it tells its own.
  publish.on_report = [server = server_.get(), this](const std::string& words) {
    // `on_report` is looked up when the posted call runs, so a handler assigned after the
    // constructor returns still gets reports posted before.
    server->Post([this, words] {
      if (on_report) on_report(words);
    });
  };
  try {
    feed_ = std::make_unique<fleet::JetStreamPublisher>(std::move(publish));
  } catch (const std::runtime_error& e) {
    throw ConfigError(std::string("cannot publish to NATS: ") + e.what());
  }
  hub_->SetFeed(feed_.get());
#else
  (void)publish;
  throw ConfigError("this gyrovane was built without libnats: it cannot publish to NATS");
#endif
}

// Starts from the shared source options and fits a copy to one sensor. Faults stay with simulated
// sensors alone, and these count shared faults from the same start_us_, so that such a fault falls
// at one moment for them all.
std::unique_ptr<OwnedSensor> Daemon::Make(const std::string& serial, link::Backend backend,
                                          const Settings& settings, double skew_ppm,
                                          std::shared_ptr<const profile::Profile> profile) {
  sensor::SourceSpec spec = options_.source;
  spec.serial = serial;
  spec.backend = backend;
  spec.virtual_time = false;
  if (backend == link::Backend::Simulated) {
    spec.simulated_serial = serial;
    spec.simulated_skew_ppm = skew_ppm;
    spec.shared_fault_origin_us = start_us_;
    spec.d2xx_library.clear();
    spec.serial_directory.clear();
  } else {
    spec.faults.clear();
  }
  return std::make_unique<OwnedSensor>(sensor::OpenSource(spec), settings, options_.sensor,
                                       std::move(profile));
}

sensor::SourceSpec Daemon::ListingSpec() const {
  sensor::SourceSpec spec = options_.source;
  spec.backend = options_.source.backend == link::Backend::Simulated ? link::Backend::Auto
                                                                     : options_.source.backend;
  spec.faults.clear();
  return spec;
}

std::size_t Daemon::AddListed() {
  return AddFromListing(sensor::ListSensors(ListingSpec(), false).sensors);
}

// Only adds: a sensor gone from the listing stays owned. Serials already owned are passed over, so
// the same listing can come again without harm.
std::size_t Daemon::AddFromListing(const std::vector<sensor::ListedSensor>& listed) {
  std::size_t added = 0;
  for (const sensor::ListedSensor& l : listed) {
    if (hub_->Find(l.serial) != nullptr) continue;
    hub_->AddSensor(Make(l.serial, l.backend, options_.settings, 0, options_.profile));
    ++added;
  }
  return added;
}

void Daemon::ListEvery() {
  const sensor::SourceSpec spec = ListingSpec();
  std::set<std::string> last;
  std::unique_lock lock(lister_mutex_);
  for (;;) {
    // Returns early when StopLister wakes it, otherwise after list_period.
    lister_wake_.wait_for(lock, options_.list_period, [this] { return lister_stop_; });
    if (lister_stop_) return;
    if (!all_.load()) continue;
    // Listing can be slow; with the lock released, StopLister can set its flag meanwhile, though
    // its join still waits for the listing to end.
    lock.unlock();
    std::vector<sensor::ListedSensor> listed;
    try {
      listed = sensor::ListSensors(spec, false).sensors;
    } catch (const std::exception&) {
      // A backend that cannot list now may next time; the loop is not told of nothing.
    }
    // A failed listing counts as an empty one: `last` is cleared, and the next good listing goes
    // to the loop again.
    std::set<std::string> serials;
    for (const sensor::ListedSensor& l : listed) serials.insert(l.serial);
    // Only a listing that changed goes to the loop: most of the time nothing is plugged in.
    if (serials != last) {
      last = std::move(serials);
      server_->Post([this, listed = std::move(listed)] {
        const std::size_t added = AddFromListing(listed);
        if (added > 0 && on_report) {
          on_report(fmt::format("{} new sensors listed; {} sensors owned", added,
                                hub_->Serials().size()));
        }
      });
    }
    lock.lock();
  }
}

void Daemon::StopLister() {
  {
    // Set under the mutex, so that the flag cannot change between the lister's check and its wait,
    // which would lose the wake-up for a whole period.
    std::lock_guard lock(lister_mutex_);
    lister_stop_ = true;
  }
  lister_wake_.notify_all();
  if (lister_.joinable()) lister_.join();
}

void Daemon::AddConfigured(const DaemonConfig& config) {
  for (const SensorEntry& entry : config.sensors) {
    if (OwnedSensor* owned = hub_->Find(entry.serial)) {
      // A sensor that the command line gave keeps its own settings, even when the file names it
      // too.
      if (from_config_.count(entry.serial) > 0) {
        owned->Reconfigure(entry.settings);
        // An entry whose profile was taken out goes back to the command line's.
        owned->SetProfile(entry.profile ? entry.profile : options_.profile);
      }
      continue;
    }
    hub_->AddSensor(Make(entry.serial, entry.backend, entry.settings, entry.skew_ppm,
                         entry.profile ? entry.profile : options_.profile));
    from_config_.insert(entry.serial);
  }
}

void Daemon::Reload() {
  NotifyReloading();
  std::string said;
  if (!options_.config.empty()) {
    try {
      // Parsed whole before any sensor is touched, so a fault in the file or in a profile leaves
      // the loop below unreached.
      const DaemonConfig config = ReadConfig(options_.config);
      std::set<std::string> wanted;
      for (const SensorEntry& e : config.sensors) wanted.insert(e.serial);
      // Goes through a copy, because the body erases from from_config_.
      for (const std::string& serial : std::set<std::string>(from_config_)) {
        if (wanted.count(serial) == 0) {
          hub_->RemoveSensor(serial);
          from_config_.erase(serial);
        }
      }
      AddConfigured(config);
      // The command line's --all holds even when the file says all = false. The lister sees the
      // change at its next wake-up, hence the atomic.
      all_ = options_.all || config.all;
      said = options_.config.string() + " read";
    } catch (const std::exception& e) {
      // A file with a fault changes nothing: the daemon goes on as it was.
      said = fmt::format("{} refused, nothing changed: {}", options_.config.string(), e.what());
    }
  }
  // An adapter plugged in: a sensor lost or not found yet may be back.
  hub_->RetryLost();
  // A sensor plugged in since (the udev rule reloads the service when one comes).
  if (all_) {
    try {
      const std::size_t added = AddListed();
      said += fmt::format("{}{} new sensors listed", said.empty() ? "" : "; ", added);
    } catch (const std::exception& e) {
      said += fmt::format("{}listing failed: {}", said.empty() ? "" : "; ", e.what());
    }
  }
  if (said.empty()) said = "nothing to read again: no --config and no --all";
  if (on_report) {
    on_report(fmt::format("reload: {}; {} sensors owned", said, hub_->Serials().size()));
  }
  NotifyReady("serving");
}

void Daemon::Run() {
  NotifyReady(
      fmt::format("serving {} sensors on {}", hub_->Serials().size(), listener_->path().string()));
  if (options_.list_period.count() > 0) {
    {
      std::lock_guard lock(lister_mutex_);
      lister_stop_ = false;
    }
    lister_ = std::thread([this] { ListEvery(); });
  }
  server_->Run();
  // Joined before the listener and the sensors go, so that no further listing is posted during the
  // closing.
  StopLister();
  NotifyStopping();
  // No client can connect to a daemon that stops.
  listener_.reset();
  hub_->CloseSensors();
  // The publisher sends what it still can, and keeps the rest in its spool for the next run.
  hub_->SetFeed(nullptr);
  feed_.reset();
}

}  // namespace gyrovane::daemon
