// The combinations the connection's four flags, its two countdowns and its colour may take,
// checked as a whole: Closed, Opening, Open, Streaming and Closing, a stream started or closed
// while INSOpen still waits for the settings record, and the window between the pump's own
// close and its reset. The soak test and the pump's fuzz target run it after every step.
#pragma once

#include <string>

#include "control/gyrovane.h"

namespace gyrovane::testing {

// Empty when the state is allowed, else what is wrong. `open_waiting`: an INSOpen is inside its
// wait for the settings record (its caller knows; the control keeps no flag for it).
inline std::string CheckConnectionState(const Gyrovane::State& s, bool open_waiting) {
  const auto is_flag = [](Flag f) { return f == kTrue || f == kFalse; };
  if (!is_flag(s.blnOpen) || !is_flag(s.blnAwaitSettings) || !is_flag(s.blnReading) ||
      !is_flag(s.blnClosing)) {
    return "a flag holds neither True (-1) nor False (0)";
  }
  const bool open = s.blnOpen == kTrue, await = s.blnAwaitSettings == kTrue;
  const bool reading = s.blnReading == kTrue, closing = s.blnClosing == kTrue;
  if (s.lngCloseTicks < 0 || s.lngCloseTicks > pump::kCloseCountdown) {
    return "close countdown out of range: " + std::to_string(s.lngCloseTicks);
  }
  if (s.lngIdleTicks < 0 || s.lngIdleTicks > pump::kLongestSilenceTicks) {
    return "idle countdown out of range: " + std::to_string(s.lngIdleTicks);
  }
  if (reading && closing) return "streaming and closing at once";
  if (await && !open_waiting) return "awaiting settings with no INSOpen waiting";
  const std::int32_t color = s.lngBackColor;
  if (open) {
    if (closing != (s.lngCloseTicks > 0)) return "closing without its countdown, or the reverse";
    if (color != (reading || closing ? INSGREEN : INSYELLOW)) return "wrong colour while open";
    return {};
  }
  if (s.lngCloseTicks > 0) {
    // The pump closed the link itself; the reset is pending and the colour is still the one
    // of the state it interrupted.
    if (color != INSYELLOW && color != INSGREEN) return "red before the pump's reset";
    return {};
  }
  if (reading || closing) return "streaming or closing while closed";
  if (color != INSRED) return "closed but not red";
  return {};
}

}  // namespace gyrovane::testing
