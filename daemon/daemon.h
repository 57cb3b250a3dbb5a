// A whole daemon: the sensors named on its command line, in its configuration file or found by
// listing, a hub for its clients, the listening socket and the loop. Made by `gyrovane daemon`
// and by the tests, which run it on a socket in a temporary folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/config.h"
#include "daemon/hub.h"
#include "daemon/owned_sensor.h"
#include "daemon/server.h"
#include "daemon/socket_place.h"
#include "daemon/unix_listener.h"
#include "fleet/jetstream_publisher.h"
#include "sensor/source.h"
#include "sensor/tick_group.h"

namespace gyrovane::daemon {

// The simulated sensors' clock errors: n of them spread evenly over -150..+150 ppm, so that
// every one of several simulated sensors keeps its own time.
double SimulatedSkewPpm(int index, int count);
// SIM00001, SIM00002, ...
std::string SimulatedSerial(int index);

struct DaemonOptions {
  std::vector<std::string> serials;  // the sensors to own
  bool all = false;                  // and every sensor the backends list
  int simulate = 0;                  // and SIM00001..SIM0000N
  std::filesystem::path config;      // and those of this file, read again on reload
  // How to reach the sensors: backend, library, serial folder; faults for simulated ones.
  sensor::SourceSpec source;
  Settings settings;  // for the sensors of the command line
  // For every sensor whose [[sensor]] entry names none: its samples' physical values.
  std::shared_ptr<const profile::Profile> profile;
  // With --all: how often the listing is read again for sensors plugged in since (a SIGHUP,
  // as the udev rule sends, reads it at once). Zero: only on SIGHUP.
  std::chrono::milliseconds list_period{2000};
  // Publish every sensor's stream to NATS JetStream (where libnats is built in); the publisher's
  // clock offset and reports are the daemon's to fill in.
  std::optional<fleet::PublisherOptions> publish;
  Hub::Options hub;
  Server::Options server;
  OwnedSensor::Options sensor;
};

class Daemon {
 public:
  // Listens on `place` and starts opening the sensors. Throws ListenError, ConfigError, or
  // sensor::Failure for a sensor that cannot be found at all.
  Daemon(DaemonOptions options, const SocketPlace& place);
  ~Daemon();

  // Serves until RequestStop, then closes every sensor through its delayed close.
  void Run();
  // Safe in a signal handler.
  void RequestStop() { server_->RequestStop(); }
  void RequestReload() { server_->RequestReload(); }
  // Told of a reload's outcome, on the loop's thread: what changed, or why the file was refused.
  std::function<void(const std::string&)> on_report;

  Hub& hub() { return *hub_; }
  // The publisher, when the daemon publishes.
  fleet::SampleFeed* feed() { return feed_.get(); }
  Server& server() { return *server_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }
  std::size_t sensor_count() const { return hub_->Serials().size(); }

 private:
  std::unique_ptr<OwnedSensor> Make(const std::string& serial, link::Backend backend,
                                    const Settings& settings, double skew_ppm,
                                    std::shared_ptr<const profile::Profile> profile);
  void AddConfigured(const DaemonConfig& config);
  void StartPublishing(fleet::PublisherOptions publish);
  // What --all lists: the real backends the source allows.
  sensor::SourceSpec ListingSpec() const;
  // Owns every listed sensor it does not own yet; how many.
  std::size_t AddListed();
  std::size_t AddFromListing(const std::vector<sensor::ListedSensor>& listed);
  void Reload();
  // The lister's thread: reads the listing every list_period while --all holds, and hands the
  // loop a listing that changed.
  void ListEvery();
  void StopLister();

  DaemonOptions options_;
  std::set<std::string> from_config_;  // the sensors the configuration file gave
  std::atomic<bool> all_{false};       // --all, or all = true in the file
  // Where the simulated sensors' shared faults count from: the daemon's start.
  std::int64_t start_us_ = 0;
  // One thread ticks every sensor the daemon owns; it outlives them all.
  sensor::TickGroup ticks_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<fleet::SampleFeed> feed_;  // goes before the server its reports are posted to
  std::filesystem::path socket_path_;
  std::unique_ptr<UnixListener> listener_;
  std::unique_ptr<Server> server_;
  std::mutex lister_mutex_;
  std::condition_variable lister_wake_;
  bool lister_stop_ = false;
  std::thread lister_;
};

}  // namespace gyrovane::daemon
