// The bounded queue between a sensor's thread and its readers: a ring of stamped samples that
// never grows. Not locked: its owner holds a lock around every call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sensor/stamper.h"

namespace gyrovane::sensor {

class SampleQueue {
 public:
  explicit SampleQueue(std::size_t capacity) : rows_(std::max<std::size_t>(capacity, 1)) {}

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return rows_.size(); }
  std::size_t free() const { return rows_.size() - size_; }
  bool empty() const { return size_ == 0; }
  const StampedSample& front() const { return rows_[head_]; }

  // False, leaving the queue as it was, when it is full.
  bool Push(const StampedSample& row) {
    if (size_ == rows_.size()) return false;
    rows_[(head_ + size_) % rows_.size()] = row;
    ++size_;
    return true;
  }

  // The arrival of the oldest sample that arrived at or after `t_us`, or nothing. Samples are in
  // the order they arrived: the newest tells at once whether there is one.
  std::optional<std::int64_t> FirstArrivalFrom(std::int64_t t_us) const {
    if (size_ == 0 || rows_[(head_ + size_ - 1) % rows_.size()].arrival_us < t_us) return {};
    for (std::size_t i = 0; i < size_; ++i) {
      const StampedSample& row = rows_[(head_ + i) % rows_.size()];
      if (row.arrival_us >= t_us) return row.arrival_us;
    }
    return std::nullopt;
  }

  // Moves up to `max` samples, oldest first, that arrived no later than `until_us`, to `out`.
  std::size_t PopInto(std::vector<StampedSample>& out, std::size_t max, std::int64_t until_us) {
    std::size_t n = 0;
    while (n < max && size_ > 0 && rows_[head_].arrival_us <= until_us) {
      out.push_back(rows_[head_]);
      head_ = (head_ + 1) % rows_.size();
      --size_;
      ++n;
    }
    return n;
  }

  void Clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  std::vector<StampedSample> rows_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace gyrovane::sensor
