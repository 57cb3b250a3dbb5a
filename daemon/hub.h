// The daemon without its sockets: the sensors it owns, the clients connected, what each client
// watches, and the bytes each has yet to be sent. The loop feeds it what clients send and, every
// few milliseconds, has it harvest the sensors and hand each batch to every client that watches
// that sensor: formatted once per batch and decimation, copied into each client's bounded
// outbox. Everything here runs on the loop's one thread; the sensors' threads are behind
// OwnedSensor. Tests drive it directly on a virtual clock and compare what clients get.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/outbox.h"
#include "daemon/owned_sensor.h"
#include "daemon/protocol.h"
#include "fleet/sample_feed.h"

namespace gyrovane::daemon {

class Hub {
 public:
  struct Options {
    std::string release;  // the daemon's version, for the greeting
    // A client's outbox: batches of samples while it holds less than this, answers and events
    // up to the hard limit; a client over that is let go.
    std::size_t client_data_limit = 1 << 20;
    std::size_t client_hard_limit = (1 << 20) + (256 << 10);
    // Added to a time on the daemon's clock to give UTC, as the greeting tells clients.
    std::int64_t utc_offset_us = 0;
  };

  explicit Hub(Options options);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // --- Sensors ---
  // Owns `sensor` from now on and starts it; the clients connected hear that it was added.
  void AddSensor(std::unique_ptr<OwnedSensor> sensor);
  // Every sensor lost or not yet opened is tried again at once.
  void RetryLost();
  // Closes a sensor (its watchers hear why) on a thread of its own.
  void RemoveSensor(const std::string& serial);
  OwnedSensor* Find(const std::string& serial);
  std::vector<std::string> Serials() const;

  // --- Clients ---
  // A new client, greeted; its number.
  std::uint64_t Connect();
  void Disconnect(std::uint64_t client);
  // Bytes a client sent: each whole line is a request, answered into its outbox.
  void Received(std::uint64_t client, std::string_view bytes);
  // The client's outbox, or null for one that is not connected.
  Outbox* outbox(std::uint64_t client);
  // Whether the client let its outbox reach the hard limit and must be let go.
  bool Overrun(std::uint64_t client) const;
  std::vector<std::uint64_t> Clients() const;

  // One more consumer of every sensor's stream, beside the clients: a publisher that sends
  // all of it elsewhere. It gets every batch and event, never a client's answer. Null: none.
  void SetFeed(fleet::SampleFeed* feed) { feed_ = feed; }

  // --- The loop ---
  // Harvests every sensor and hands on what it brought. On a virtual clock the sensors first
  // run to `until_s` seconds from the daemon's start.
  void Pump(double until_s = 0);
  // Tells every watcher that its streams end as the daemon stops; the sensors close in Close.
  void Shutdown();
  // Closes every sensor at once, each through its delayed close, and waits for them.
  void CloseSensors();

 private:
  struct Client {
    explicit Client(const Options& o) : outbox(o.client_data_limit, o.client_hard_limit) {}
    Outbox outbox;
    std::string input;
    bool skipping = false;  // the rest of an oversized line
    bool overrun = false;
    bool watch_all = false;
    std::set<std::string> watched;
    std::uint32_t every = 1;
    std::map<std::string, std::uint64_t> missed;  // samples not sent since the last notice
    // The watched sensors whose settings it has been told since it began to watch them: one
    // still being opened then (or added since) is told before its first stream's start.
    std::set<std::string> told_settings;
    // The sensors whose link's traffic it watches: true once their next open has come.
    std::map<std::string, bool> raw;
  };

  void Request(std::uint64_t id, Client& client, std::string_view line);
  void Watch(Client& client, const WatchRequest& watch, const std::string& id);
  void WatchRaw(Client& client, const WatchRequest& watch, const std::string& id);
  // Tells each sensor whether any client watches its link's traffic.
  void UpdateRaw();
  void DeliverRaw(OwnedSensor& sensor, const std::vector<capture::CaptureEvent>& raw);
  OwnedSensor* Target(Client& client, const std::string& serial, const std::string& cls,
                      const std::string& id);
  bool Watches(const Client& client, const std::string& serial) const;
  void Send(Client& client, std::string_view line);
  void Deliver(OwnedSensor& sensor, Piece& piece);
  // The sensor's settings to a client that watches it and has not been told them, once known.
  void TellSettings(Client& client, OwnedSensor& sensor);
  void SendBatch(Client& client, const std::string& serial, std::string_view line,
                 std::size_t rows);
  void ReapClosed();
  void Feed(OwnedSensor& sensor, const Piece& piece);

  Options options_;
  fleet::SampleFeed* feed_ = nullptr;
  std::vector<std::unique_ptr<OwnedSensor>> sensors_;
  std::map<std::uint64_t, Client> clients_;
  std::uint64_t next_client_ = 1;
  std::vector<std::future<void>> closing_;
};

}  // namespace gyrovane::daemon
