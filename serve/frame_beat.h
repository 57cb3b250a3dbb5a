// When the pages' connections send their frames: at the sensor thread's ticks, every so many of
// them, rather than at timers of their own. On this kind of machine waking a thread costs more
// than cutting and sending a frame, so the connections wake together just after the tick that
// brought the samples, in a wake that the process pays for once, instead of each arming its
// own timer between the ticks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace gyrovane::serve {

// The frames a second the pages get from a sensor that ticks; a slow page gets fewer.
inline constexpr int kFramesPerS = 25;

class FrameBeat {
 public:
  explicit FrameBeat(int frames_per_s = kFramesPerS) : period_us_(1'000'000 / frames_per_s) {}

  // At each tick, with the time on the sensor's clock: a beat when a frame period has passed
  // since the last one was due, give or take an eighth of one, as ticks come a little late.
  // A late tick's beat comes at once and the next one a period after the one due, so the frames
  // keep their rate without a burst; after a pause of a period or more, the next is a period
  // from now.
  void Tick(std::int64_t now_us) {
    {
      std::lock_guard lock(mutex_);
      if (now_us < due_us_ - period_us_ / 8) return;
      due_us_ = now_us < due_us_ + period_us_ ? due_us_ + period_us_ : now_us + period_us_;
      ++count_;
    }
    wake_.notify_all();
  }

  // A beat now, whenever the last one was: for what the pages should hear at once (an ending,
  // a notice), and to let waiting connections go when the server stops.
  void Now() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    wake_.notify_all();
  }

  // Waits until a beat after `seen` (the count a caller last had) or `until`, whichever comes
  // first, and returns the count then. A caller that was away for several beats returns at
  // once, and only once.
  std::uint64_t Wait(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, until, [&] { return count_ != seen; });
    return count_;
  }

  std::uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  const std::int64_t period_us_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t count_ = 0;
  std::int64_t due_us_ = std::numeric_limits<std::int64_t>::min() / 2;  // the first tick beats
};

}  // namespace gyrovane::serve
