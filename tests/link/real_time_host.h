// The test host on real time: the control's timer ticks every 10 ms of the steady clock, as
// under a real container, for links whose far side runs on its own (a pseudo-terminal's
// thread, a library on the steady clock). Tests on it never assert timing; their deadlines only
// keep a broken run from hanging.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "control/gyrovane.h"
#include "tests/support/test_host.h"

namespace gyrovane::testing {

class RealTimeHost : public TestHost {
 public:
  using Clock = std::chrono::steady_clock;

  void ProcessPendingMessages() override {
    if (++pumped > pump_limit) throw std::runtime_error("wait did not end");
    // A late tick is not made up for with a burst, as a real timer would not.
    next_tick_ = std::max(next_tick_ + std::chrono::milliseconds(10), Clock::now());
    std::this_thread::sleep_until(next_tick_);
    if (timer && control != nullptr) control->TimerTick();
  }
  std::int64_t MonotonicMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
  }

  // Processes messages until `done` holds or `limit` has passed; whether `done` held.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      ProcessPendingMessages();
    }
    return true;
  }
  void RunFor(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) ProcessPendingMessages();
  }

 private:
  Clock::time_point next_tick_ = Clock::now();
};

// The errors among `events` that no scheduling explains. A machine too busy to tick for some
// tens of milliseconds lets more than the receive buffer's mark wait, and the control rightly
// reports that (error 12) while keeping every byte; a test on real time allows it, and leaves
// what depends on delays to the virtual clock.
inline std::vector<std::int32_t> ErrorsBesidesOverflow(const std::vector<RecordedEvent>& events) {
  std::vector<std::int32_t> errors;
  for (const RecordedEvent& e : events) {
    if (e.id == EventId::INSError && e.number != pump::kOverflowError) errors.push_back(e.number);
  }
  return errors;
}

// Collects the record counter that a tagging sensor carries in GYROX (low 16 bits) and GYROY
// (high 16 bits), one per INSDataReceived, so a test can check for loss and order.
class TagRecorder {
 public:
  TagRecorder(TestHost& host, const Gyrovane& ctl) {
    host.on_event = [this, &ctl](const RecordedEvent& e) {
      if (e.id != EventId::INSDataReceived) return;
      tags.push_back(static_cast<std::uint32_t>(ctl.GYROX & 0xFFFF) |
                     (static_cast<std::uint32_t>(ctl.GYROY & 0xFFFF) << 16));
    };
  }
  // Whether the tags run first, first+1, ... without a gap or a repeat.
  bool Consecutive(std::uint32_t first = 0) const {
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] != first + i) return false;
    }
    return true;
  }
  std::vector<std::uint32_t> tags;
};

}  // namespace gyrovane::testing
