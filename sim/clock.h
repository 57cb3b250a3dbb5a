// Time for the simulated sensor: the steady clock for people, a virtual clock for tests.
#pragma once

#include <chrono>
#include <cstdint>

namespace gyrovane::sim {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t NowUs() const = 0;
};

class SteadyClock final : public Clock {
 public:
  std::int64_t NowUs() const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

class VirtualClock final : public Clock {
 public:
  std::int64_t NowUs() const override { return now_us_; }
  void Advance(std::int64_t us) { now_us_ += us; }
  void AdvanceMs(std::int64_t ms) { now_us_ += ms * 1000; }

 private:
  std::int64_t now_us_ = 0;
};

}  // namespace gyrovane::sim
