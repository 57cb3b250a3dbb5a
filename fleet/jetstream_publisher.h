// A sample feed that publishes to NATS JetStream through Debian's libnats: each batch as one
// message on PREFIX.SERIAL.samples, each event on PREFIX.SERIAL.events, every message with a
// Nats-Msg-Id that stays the same however often it is sent, so the stream stores it once.
//
// Every message goes through the spool first (fleet/spool.h), in the loop's call, and a thread
// of the publisher's own sends what the spool holds: asynchronously, a bounded number at a time,
// each kept until the server acknowledges it. One refused for a passing reason, or that got
// neither an ack nor an error in time, is sent again with back-off under the same id, and at
// once when another is stored again (a new leader elected); while no server answers, messages
// wait in the spool and go in order once one does. A message that the stream's limits refuse is
// dropped with a clear report, not sent again and again. The stream is made when it is missing,
// with the replicas asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fleet/sample_feed.h"
#include "fleet/spool.h"

namespace gyrovane::fleet {

struct PublisherOptions {
  std::vector<std::string> servers;   // nats://host:port, one or more of one cluster
  std::filesystem::path credentials;  // a .creds file, or empty
  std::string prefix;                 // the subjects' prefix: gyrovane.HOSTNAME by default
  int replicas = 1;                   // for a stream that has to be made
  std::filesystem::path spool;        // the spool's folder
  std::uint64_t spool_limit = std::uint64_t{1} << 30;
  // Added to a time on the owner's clock to give UTC.
  std::int64_t utc_offset_us = 0;
  // How long a message may wait for its ack before it is sent again, and the most messages
  // waiting for one at a time.
  std::chrono::milliseconds ack_wait{2000};
  std::size_t max_in_flight = 256;
  // Told, on the publisher's thread, what a person running the daemon should know: reached,
  // cannot reach and why, the stream made, messages refused or dropped.
  std::function<void(const std::string&)> on_report;
};

// Figures for a benchmark and for tests.
struct PublisherStats {
  std::uint64_t published = 0;  // messages acknowledged
  std::uint64_t resent = 0;     // sends after the first of a message
  std::uint64_t rejected = 0;   // refused by the stream's limits and dropped
  std::uint64_t spool_dropped = 0;
  bool connected = false;
  std::size_t in_flight = 0;
  std::size_t spooled = 0;  // in the spool, not yet acknowledged
  // From the arrival of a batch's first sample to its ack, in microseconds: every batch
  // acknowledged since the last TakeLatencies.
  std::vector<std::int64_t> latencies_us;
};

class JetStreamPublisher : public SampleFeed {
 public:
  // Opens the spool (whatever an earlier run left in it is sent first) and starts the thread,
  // which connects. Throws std::runtime_error for a spool that cannot be opened or options that
  // cannot work (no server, a bad prefix).
  explicit JetStreamPublisher(PublisherOptions options);
  // Goes on sending, for five seconds at most, while the stream takes what is under way and
  // spooled; the rest stays in the spool for the next run.
  ~JetStreamPublisher() override;

  void StreamStarted(const StreamStart& start) override;
  void Samples(const std::string& serial,
               const std::vector<sensor::StampedSample>& samples) override;
  void Event(const std::string& serial, std::string_view line) override;

  // The stream's name and the subjects it holds.
  const std::string& stream_name() const { return stream_name_; }
  PublisherStats Stats(bool take_latencies = false);

 private:
  struct Connection;
  struct Flight {
    std::uint64_t seq = 0;
    std::string subject;
    std::string id;
    std::string data;
    int attempts = 0;
    std::chrono::steady_clock::time_point due;  // the next send, or when to give up waiting
    bool waiting_ack = false;
  };
  struct SerialState {
    std::uint64_t session = 0;  // the running stream's id; 0 before the first
    std::int64_t start_us = 0;
    std::uint64_t events = 0;
  };

  void Append(const std::string& subject, const std::string& id, const std::string& data);
  void Run();
  bool Connect();
  bool EnsureStream();
  void Disconnect();
  void SendDue();
  void Send(Flight& flight);
  void TellDropped();
  void Report(const std::string& words);
  // From libnats' thread: a message's ack or error.
  friend struct AckBridge;
  void Acked(const std::string& id, bool ok, int error_code, int status, const char* text);

  PublisherOptions options_;
  std::string stream_name_;
  std::uint64_t publisher_id_ = 0;  // tells this run's event ids from another's
  Spool spool_;
  std::map<std::string, SerialState> serials_;  // the loop's

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::map<std::string, Flight> flights_;  // by message id
  bool backing_off_ = false;               // some flight waits out a back-off after an error
  std::map<std::uint64_t, std::int64_t> first_arrival_us_;  // by spool seq, this run's batches
  PublisherStats stats_;
  std::string last_report_;
  std::chrono::steady_clock::time_point last_reject_report_{};
  std::uint64_t rejected_unreported_ = 0;

  std::unique_ptr<Connection> connection_;  // the thread's
  std::thread thread_;
};

}  // namespace gyrovane::fleet
