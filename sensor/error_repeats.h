// A fault that lasts (a read failing at every tick, a buffer kept above its limit) would repeat
// its report a hundred times a second. The hosts say it once, count it while it keeps coming
// within a second of its last coming, and then say how often it came.
#pragma once

#include <cstdint>
#include <string>

namespace gyrovane::sensor {

class ErrorRepeats {
 public:
  // Error `number` came at `now_us`: true when it repeats the error reported last, within a
  // second of that error's last coming; it is counted and not to be reported again.
  bool Repeats(std::int32_t number, std::int64_t now_us) {
    if (number != last_ || now_us - last_us_ >= kWindowUs) return false;
    ++count_;
    last_us_ = now_us;
    return true;
  }
  // The line for the repeats counted ("error 11 came 3 more times in a row"), empty when there
  // were none; the next error is reported whatever it is.
  std::string TakeSummary() {
    std::string line;
    if (count_ > 0) {
      line = "error " + std::to_string(last_) + " came " + std::to_string(count_) +
             (count_ == 1 ? " more time in a row" : " more times in a row");
    }
    count_ = 0;
    last_ = 0;
    return line;
  }
  // Error `number` was reported at `now_us`.
  void Reported(std::int32_t number, std::int64_t now_us) {
    last_ = number;
    last_us_ = now_us;
  }

 private:
  static constexpr std::int64_t kWindowUs = 1'000'000;
  std::int32_t last_ = 0;  // the error reported last, while it repeats
  std::int64_t last_us_ = 0;
  int count_ = 0;
};

}  // namespace gyrovane::sensor
