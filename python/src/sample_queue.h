// The bounded queue between the sensor's thread and Python: a ring of rows that never grows.
// Not locked: its owner holds a lock around every call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "python/src/sample_row.h"

namespace gyrovane::python {

class SampleQueue {
 public:
  explicit SampleQueue(std::size_t capacity) : rows_(std::max<std::size_t>(capacity, 1)) {}

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return rows_.size(); }
  std::size_t free() const { return rows_.size() - size_; }
  bool empty() const { return size_ == 0; }
  const SampleRow& front() const { return rows_[head_]; }

  // False, leaving the queue as it was, when it is full.
  bool Push(const SampleRow& row) {
    if (size_ == rows_.size()) return false;
    rows_[(head_ + size_) % rows_.size()] = row;
    ++size_;
    return true;
  }

  // The arrival of the oldest row that arrived at or after `t_s`, or nothing. Rows are in the
  // order they arrived: the newest tells at once whether there is one.
  std::optional<double> FirstArrivalFrom(double t_s) const {
    if (size_ == 0 || rows_[(head_ + size_ - 1) % rows_.size()].arrival_s < t_s) return {};
    for (std::size_t i = 0; i < size_; ++i) {
      const SampleRow& row = rows_[(head_ + i) % rows_.size()];
      if (row.arrival_s >= t_s) return row.arrival_s;
    }
    return std::nullopt;
  }

  // Moves up to `max` rows, oldest first, whose arrival is no later than `until_s`, to `out`.
  std::size_t PopInto(std::vector<SampleRow>& out, std::size_t max, double until_s) {
    std::size_t n = 0;
    while (n < max && size_ > 0 && rows_[head_].arrival_s <= until_s) {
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
  std::vector<SampleRow> rows_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace gyrovane::python
