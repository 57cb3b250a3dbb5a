// The messages a publisher has not yet seen stored, kept on disk in a folder of its own: each
// written here in order (the publisher writes those the stream has not acknowledged soon after
// they were made; fleet/jetstream_publisher.h) and forgotten once the stream has it. A process
// killed at any moment keeps every message it appended (each is written to its file before
// Append returns); a machine that loses power keeps those before the last Sync, which the
// publisher calls every 200 ms. The spool is bounded: past its limit the oldest file of messages
// is dropped, and the drop counted for the publisher to tell. Opened again after a crash, it
// hands out again every message not marked done, a record cut short at a file's end dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gyrovane::fleet {

// Where a daemon keeps its spool when not told: systemd's STATE_DIRECTORY, else
// /var/lib/gyrovane as root, else $XDG_STATE_HOME/gyrovane (~/.local/state/gyrovane); in a
// folder `spool` there.
std::filesystem::path DefaultSpoolFolder();

class Spool {
 public:
  struct Options {
    std::filesystem::path folder;
    std::uint64_t limit_bytes = std::uint64_t{1} << 30;
    // Each file's size before the next is begun; 0: a sixteenth of the limit, from 64 KiB to
    // 64 MiB. What is dropped when full is a whole file.
    std::uint64_t segment_bytes = 0;
  };

  struct Record {
    std::uint64_t seq = 0;  // its place in the spool, for Done
    std::string subject;
    std::string id;
    std::string data;
  };

  // What was dropped because the spool was full, by subject, since the last TakeDropped.
  struct Dropped {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::map<std::string, std::uint64_t> by_subject;
  };

  // Opens (or makes) the folder and takes up what an earlier run left in it. Throws
  // std::runtime_error, with the folder and the system's words, when it cannot.
  explicit Spool(Options options);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Writes a message after the others; its seq. Nothing when the disk refused it (error() says
  // why): the message is then counted as dropped. One `handed_out` is the caller's already (it
  // was sent before it was written): Take never hands it out, but a spool opened again does.
  std::optional<std::uint64_t> Append(std::string_view subject, std::string_view id,
                                      std::string_view data, bool handed_out = false);
  // Up to `max_records` messages (and about `max_bytes`, at least one) not handed out yet,
  // oldest first.
  std::vector<Record> Take(std::size_t max_records, std::size_t max_bytes);
  // The message is stored: the spool may forget it. A file is removed once all its messages are.
  void Done(std::uint64_t seq);
  // Makes the files written since the last Sync, and how far Done has come, last through a
  // power loss. Safe beside Append: the disk is waited for without the spool's lock.
  void Sync();

  std::size_t waiting() const;  // messages not yet handed out
  std::size_t pending() const;  // messages not yet done, handed out or not
  std::uint64_t bytes() const;  // the files' size
  // The messages found, not done, when the spool was opened.
  std::uint64_t recovered() const { return recovered_; }
  Dropped TakeDropped();
  // The last write error in words, or empty.
  std::string error() const;

 private:
  struct Segment;
  struct Entry {
    std::uint64_t seq;
    std::shared_ptr<Segment> segment;
    std::uint64_t offset;
    std::uint32_t size;  // the whole record
    bool taken = false;
    bool done = false;
  };

  void Recover();
  void RecoverSegment(const std::shared_ptr<Segment>& segment, std::uint64_t done_below);
  void StartSegment();
  void DropOldest();
  void Forget();
  void WriteDoneMark(std::uint64_t below);

  Options options_;
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Segment>> segments_;
  std::deque<Entry> entries_;  // every message not yet forgotten, by seq
  std::uint64_t next_seq_ = 0;
  std::size_t next_take_ = 0;  // index in entries_ of the first not handed out
  std::size_t waiting_ = 0;    // entries not handed out
  std::uint64_t bytes_ = 0;
  std::uint64_t recovered_ = 0;
  std::uint64_t done_below_ = 0;    // every seq below it is done
  std::uint64_t marked_below_ = 0;  // as the mark file says
  std::vector<std::shared_ptr<Segment>> unsynced_;
  Dropped dropped_;
  std::string error_;
};

}  // namespace gyrovane::fleet
