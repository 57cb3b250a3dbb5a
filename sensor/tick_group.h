// One thread that ticks several sensors' controls on the steady clock, for a host that runs many
// sensors at once (the daemon). Each runner on its own ticks a hundred times a second on its own
// thread, and every tick is a wake of a thread: eight sensors so woke eight hundred times a
// second, where one thread ticking all eight wakes a hundred times. The runners keep their
// threads for their jobs (opening, settings, the delayed close), which may wait on the control
// for seconds; a sensor whose job is running is left to that job and ticked again after it.
//
// The group's ticks fall as a runner's own do: one period apart on average, each anywhere within
// half a period of its place on the grid (tick_timer.h), all sensors of the group at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "timing/clock.h"

namespace gyrovane::sensor {

class Runner;

class TickGroup {
 public:
  TickGroup();
  // Every runner has left by now (they leave as their threads end).
  ~TickGroup();
  TickGroup(const TickGroup&) = delete;
  TickGroup& operator=(const TickGroup&) = delete;

  // For the runners, from their threads: joining once their session is made, leaving before it
  // ends (this waits for a round of ticks under way, so no tick comes after it).
  void Join(Runner* runner);
  void Leave(Runner* runner);
  // A runner's control may have started its timer (after a job): the group looks again.
  void Wake();

  // Rounds of ticks so far, for tests.
  std::uint64_t rounds();

 private:
  void Loop();

  SteadyClock clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Runner*> members_;
  std::uint64_t wakes_ = 0;
  std::uint64_t rounds_ = 0;
  bool quit_ = false;
  std::thread thread_;  // last: starts after, and ends before, what it touches
};

}  // namespace gyrovane::sensor
