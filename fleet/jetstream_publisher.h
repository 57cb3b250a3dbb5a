// A sample feed that publishes to NATS JetStream through Debian's libnats: each batch as one
// message on PREFIX.SERIAL.samples, each event on PREFIX.SERIAL.events, every message with a
// Nats-Msg-Id that stays the same however often it is sent, so the stream stores it once.
//
// A sensor's reads are gathered into batches of at most 40 ms (fleet/batch_gatherer.h). A thread
// of the publisher's own, woken by the loop at most every 20 ms for all the sensors at once,
// sends the new messages asynchronously, a bounded number at a time, and keeps each until the
// server acknowledges it. One refused for a passing reason, or that got neither an ack nor an error
// in time, is sent again with back-off under the same id, and at once when another is stored again
// (a new leader elected). A message that the stream's limits refuse is dropped with a clear
// report, not sent again and again. The stream is made when it is missing, with the replicas
// asked for.
//
// Every message not acknowledged 80 ms after it was made is written to the spool on disk
// (fleet/spool.h), from the loop; most are acknowledged sooner and never touch the disk. A
// daemon killed with SIGKILL so loses at most the samples of the last 200 ms that the stream
// has not stored: a batch's 40 ms, 80 ms, and the loop's harvests between. While no server
// answers, messages wait in the spool and go in order once one does; those a daemon leaves in
// it go first when it starts again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fleet/batch_gatherer.h"
#include "fleet/sample_feed.h"
#include "fleet/spool.h"

namespace gyrovane::fleet {

class NatsConnection;

struct PublisherOptions {
  std::vector<std::string> servers;   // nats://host:port, one or more of one cluster
  std::filesystem::path credentials;  // a .creds file, or empty
  std::string prefix;                 // the subjects' prefix: gyrovane.HOSTNAME by default
  int replicas = 1;                   // for a stream that has to be made
  std::filesystem::path spool;        // the spool's folder
  std::uint64_t spool_limit = std::uint64_t{1} << 30;
  // Added to a time on the owner's clock to give UTC.
  std::int64_t utc_offset_us = 0;
  // How long a message may wait for its ack (or an error) before it is sent again, and the most
  // messages waiting for one at a time.
  std::chrono::milliseconds ack_wait{2000};
  std::size_t max_in_flight = 256;
  // Told, on the publisher's thread, what a person running the daemon should know: reached,
  // cannot reach and why, the stream made, messages refused or dropped.
  std::function<void(const std::string&)> on_report;
};

// What the publisher has done, for a person who asks.
struct PublisherStats {
  std::uint64_t published = 0;  // messages acknowledged
  std::uint64_t resent = 0;     // sends after the first of a message
  std::uint64_t rejected = 0;   // refused by the stream's limits and dropped
  bool connected = false;
  std::size_t in_flight = 0;
  std::size_t spooled = 0;  // in the spool, not yet acknowledged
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
  void Pumped() override;

  // The stream's name and the subjects it holds.
  const std::string& stream_name() const { return stream_name_; }
  PublisherStats Stats();

 private:
  // A message the stream has not yet acknowledged.
  struct Message {
    std::string subject;
    std::string id;
    std::string data;
    // When the loop made it, on the steady clock; 0 for one taken from the spool.
    std::int64_t made_us = 0;
    bool kept = false;                 // in the spool (or the disk refused it)
    std::optional<std::uint64_t> seq;  // its place in the spool, once there
    int attempts = 0;
    std::chrono::steady_clock::time_point due;  // the next send, or when to give up waiting
    bool waiting_ack = false;
  };
  struct SerialState {
    std::uint64_t session = 0;  // the running stream's id; 0 before the first
    std::int64_t start_us = 0;
    std::uint64_t events = 0;
    BatchGatherer gatherer;  // the running stream's reads not yet in a batch
  };

  // A new message, for the thread to send.
  void Append(std::string subject, std::string id, std::string data);
  // The batch as one message.
  void Publish(const std::string& serial, const SerialState& state,
               const std::vector<sensor::StampedSample>& samples);
  // What the sensor's gatherer holds, as a batch of its own.
  void PublishHeld(const std::string& serial, SerialState& state);
  // Writes to the spool every message made at or before `made_us` that the stream has not
  // acknowledged: one not sent yet to wait there in order, one sent as handed out.
  void Keep(std::int64_t made_us);
  void Run();
  void SyncEvery();
  bool Connect();
  bool EnsureStream();
  // Sends again what waited its back-off or its answer too long, then what waits in the spool,
  // then new messages, as many as max_in_flight allows.
  void SendDue();
  void TellDropped();
  void Report(const std::string& words);
  // From libnats' thread: a message's ack or error.
  friend struct AckBridge;
  void Acked(const std::string& id, bool ok, int error_code, int status, const char* text);

  PublisherOptions options_;
  std::string stream_name_;
  std::uint64_t publisher_id_ = 0;  // tells this run's event ids from another's
  Spool spool_;
  std::map<std::string, SerialState> serials_;                // the loop's
  std::vector<std::vector<sensor::StampedSample>> gathered_;  // the loop's
  bool appended_ = false;          // the loop's: a message made since the thread was last woken
  std::int64_t last_wake_us_ = 0;  // the loop's: when it last woke the thread

  std::mutex mutex_;
  std::condition_variable wake_;       // the sending thread's
  std::condition_variable sync_wake_;  // the syncing thread's
  bool stop_ = false;
  bool work_ = false;          // the loop made messages that the thread has not seen
  std::deque<Message> fresh_;  // made by the loop, neither sent nor kept yet; oldest first
  std::map<std::string, Message> flights_;  // sent, by message id
  bool backing_off_ = false;                // some flight waits out a back-off after an error
  PublisherStats stats_;
  std::string last_report_;
  std::chrono::steady_clock::time_point last_reject_report_{};
  std::uint64_t rejected_unreported_ = 0;

  std::unique_ptr<NatsConnection> connection_;  // the thread's
  bool stream_ready_ = false;                   // the thread's: the stream found or made
  std::uint64_t unanswered_ = 0;  // the thread's: sends libnats holds that got no answer
  std::thread thread_;
  // Makes the spool last through a power loss, every 200 ms, on a thread of its own: the disk may
  // take its time without holding up a send.
  std::thread syncer_;
};

}  // namespace gyrovane::fleet
