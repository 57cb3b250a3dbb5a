#include "sensor/tick_group.h"

#include "control/gyrovane.h"
#include "sensor/runner.h"
#include "timing/tick_timer.h"

namespace gyrovane::sensor {

TickGroup::TickGroup() {
  thread_ = std::thread([this] { Loop(); });
}

TickGroup::~TickGroup() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TickGroup::Join(Runner* runner) {
  {
    std::lock_guard lock(mutex_);
    members_.push_back(runner);
    ++wakes_;
  }
  wake_.notify_all();
}

void TickGroup::Leave(Runner* runner) {
  std::lock_guard lock(mutex_);
  std::erase(members_, runner);
}

void TickGroup::Wake() {
  {
    std::lock_guard lock(mutex_);
    ++wakes_;
  }
  wake_.notify_all();
}

std::uint64_t TickGroup::rounds() {
  std::lock_guard lock(mutex_);
  return rounds_;
}

void TickGroup::Loop() {
  TickTimer timer(clock_, pump::kTickUs);
  timer.SetEnabled(true);
  std::uint64_t seen = 0;
  bool any_ticking = false;
  for (;;) {
    if (any_ticking) {
      timer.WaitForTick();
    } else {
      // No control's timer runs: nothing to tick until a job starts one, or a runner joins.
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return quit_ || wakes_ != seen; });
    }
    // Under the lock for the whole round: a runner that leaves waits for it to end.
    std::lock_guard lock(mutex_);
    if (quit_) return;
    seen = wakes_;
    any_ticking = false;
    for (Runner* r : members_) any_ticking = r->TickInGroup() || any_ticking;
    ++rounds_;
  }
}

}  // namespace gyrovane::sensor
