// The command line's time: the steady clock, on which the host sleeps until its next tick, or a
// virtual clock that jumps straight to it, so a replay or a simulated run takes no real time
// and gives the same output on every run. The simulated sensor reads the same clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "sim/clock.h"

namespace gyrovane::cli {

class HostClock : public sim::Clock {
 public:
  // Returns once NowUs() >= t_us.
  virtual void WaitUntilUs(std::int64_t t_us) = 0;
  virtual bool IsVirtual() const = 0;
};

class RealClock final : public HostClock {
 public:
  std::int64_t NowUs() const override { return steady_.NowUs(); }
  void WaitUntilUs(std::int64_t t_us) override {
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::microseconds(t_us));
    std::this_thread::sleep_until(deadline);
  }
  bool IsVirtual() const override { return false; }

 private:
  sim::SteadyClock steady_;
};

class VirtualHostClock final : public HostClock {
 public:
  std::int64_t NowUs() const override { return now_us_; }
  void WaitUntilUs(std::int64_t t_us) override {
    if (t_us > now_us_) now_us_ = t_us;
  }
  bool IsVirtual() const override { return true; }

 private:
  std::int64_t now_us_ = 0;
};

}  // namespace gyrovane::cli
