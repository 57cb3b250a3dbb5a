// Monotonic time in microseconds, from the steady clock or from a virtual clock that tests and
// instant runs move by hand. Hosts wait on it for their next tick, the simulated sensor paces
// its bytes by it, captures are stamped by it: one clock, so a virtual run is virtual
// throughout and gives the same output every time.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#ifdef __linux__
#include <time.h>

#include <cerrno>
#endif

namespace gyrovane {

// The steady clock's reading in microseconds: what SteadyClock::NowUs gives, for code that keeps
// time without a Clock of its own.
inline std::int64_t SteadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t NowUs() const = 0;
  // Returns once NowUs() >= t_us: sleeps on the steady clock, jumps on a virtual one.
  virtual void WaitUntilUs(std::int64_t t_us) = 0;
  virtual bool IsVirtual() const = 0;
  // The time of day in UTC, microseconds since 1970: the real-time clock, which can be set and
  // jump, so files read it once and count on from there by NowUs().
  virtual std::int64_t UtcNowUs() const = 0;
};

class SteadyClock final : public Clock {
 public:
  std::int64_t NowUs() const override { return SteadyNowUs(); }
  void WaitUntilUs(std::int64_t t_us) override {
#ifdef __linux__
    // One sleep to the time itself on the clock steady_clock reads, where sleep_until reads the
    // clock before a relative sleep and again after it: the hosts wait here a hundred times a
    // second. A signal's handler does not end the wait, as it does not end sleep_until's.
    const timespec until{static_cast<time_t>(t_us / 1'000'000),
                         static_cast<long>(t_us % 1'000'000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
#else
    std::this_thread::sleep_until(
        std::chrono::steady_clock::time_point(std::chrono::microseconds(t_us)));
#endif
  }
  bool IsVirtual() const override {
    return false;
  }
  std::int64_t UtcNowUs() const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

class VirtualClock final : public Clock {
 public:
  std::int64_t NowUs() const override { return now_us_; }
  void WaitUntilUs(std::int64_t t_us) override {
    if (t_us > now_us_) now_us_ = t_us;
  }
  bool IsVirtual() const override { return true; }
  // A virtual run's day starts at 2000-01-01T00:00:00Z, so its files are the same every time.
  std::int64_t UtcNowUs() const override { return kEpochUs + now_us_; }
  static constexpr std::int64_t kEpochUs = 946'684'800'000'000;
  void Advance(std::int64_t us) { now_us_ += us; }
  void AdvanceMs(std::int64_t ms) { now_us_ += ms * 1000; }

 private:
  std::int64_t now_us_ = 0;
};

}  // namespace gyrovane
