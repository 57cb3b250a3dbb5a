// What the daemon has yet to send one client, bounded: samples are taken only while the bytes
// waiting stay under the data limit, so a client that reads too slowly gets fewer batches and a
// count of what it missed; the other objects (answers, events) may go over it up to the hard
// limit, and a client that lets even those pile up is let go. The daemon's memory for a client
// never grows past the hard limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gyrovane::daemon {

class Outbox {
 public:
  Outbox(std::size_t data_limit, std::size_t hard_limit)
      : data_limit_(data_limit), hard_limit_(hard_limit) {}

  // Bytes waiting to be sent.
  std::size_t size() const { return buffer_.size() - sent_; }
  bool empty() const { return size() == 0; }
  // Whether `bytes` more of samples fit under the data limit.
  bool RoomForData(std::size_t bytes) const { return size() + bytes <= data_limit_; }

  // A batch of samples: false, leaving the outbox as it was, when it does not fit.
  bool PushData(std::string_view line) {
    if (!RoomForData(line.size())) return false;
    Append(line);
    return true;
  }
  // An answer or event: false when even the hard limit is reached.
  bool Push(std::string_view line) {
    if (size() + line.size() > hard_limit_) return false;
    Append(line);
    return true;
  }

  // The bytes to send next, and how many of them went.
  std::string_view Pending() const { return std::string_view(buffer_).substr(sent_); }
  void Sent(std::size_t n) {
    sent_ += n;
    if (sent_ == buffer_.size()) {
      buffer_.clear();
      sent_ = 0;
    }
  }
  // The most bytes that ever waited: what the client has cost.
  std::size_t high_water() const { return high_water_; }

 private:
  void Append(std::string_view line) {
    // What was sent goes before the buffer grows, so it never holds more than the limit and the
    // part sent since the last time it drained.
    if (sent_ > 0 && buffer_.size() + line.size() > buffer_.capacity()) {
      buffer_.erase(0, sent_);
      sent_ = 0;
    }
    buffer_.append(line);
    if (size() > high_water_) high_water_ = size();
  }

  std::size_t data_limit_;
  std::size_t hard_limit_;
  std::string buffer_;
  std::size_t sent_ = 0;
  std::size_t high_water_ = 0;
};

}  // namespace gyrovane::daemon
