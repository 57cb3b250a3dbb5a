// The connection's phase as the control's flags make it up, and the combinations of flags,
// countdowns and colour that may occur at all.
#include "control/phase.h"

#include <string>

#include "control/gyrovane.h"

namespace gyrovane {

std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::Closed:
      return "closed";
    case Phase::Opening:
      return "opening";
    case Phase::Open:
      return "open";
    case Phase::Streaming:
      return "streaming";
    case Phase::Closing:
      return "closing";
    case Phase::AwaitingReset:
      return "awaiting reset";
  }
  return "unknown";
}

Phase Gyrovane::phase() const {
  if (s_.blnOpen == kTrue) {
    if (s_.blnClosing != kFalse) return Phase::Closing;
    if (s_.blnReading != kFalse) return Phase::Streaming;
    return opening_ ? Phase::Opening : Phase::Open;
  }
  if (s_.lngCloseTicks != 0) return Phase::AwaitingReset;
  // INSOpen raises its first events on an open link before it counts the control open.
  return opening_ && port_ != nullptr ? Phase::Opening : Phase::Closed;
}

// Besides the phases themselves: a stream started or closed while INSOpen still waits for the
// settings record, and the window between the pump's own close and its reset.
std::string Gyrovane::StateViolation() const {
  const auto is_flag = [](Flag f) { return f == kTrue || f == kFalse; };
  if (!is_flag(s_.blnOpen) || !is_flag(s_.blnAwaitSettings) || !is_flag(s_.blnReading) ||
      !is_flag(s_.blnClosing)) {
    return "a flag holds neither True (-1) nor False (0)";
  }
  const bool open = s_.blnOpen == kTrue, await = s_.blnAwaitSettings == kTrue;
  const bool reading = s_.blnReading == kTrue, closing = s_.blnClosing == kTrue;
  if (s_.lngCloseTicks < 0 || s_.lngCloseTicks > pump::kCloseCountdown) {
    return "close countdown out of range: " + std::to_string(s_.lngCloseTicks);
  }
  if (s_.lngIdleTicks < 0 || s_.lngIdleTicks > pump::kLongestSilenceTicks) {
    return "idle countdown out of range: " + std::to_string(s_.lngIdleTicks);
  }
  if (reading && closing) return "streaming and closing at once";
  if (await && !opening_) return "awaiting settings with no INSOpen waiting";
  const std::int32_t color = s_.lngBackColor;
  if (open) {
    if (closing != (s_.lngCloseTicks > 0)) return "closing without its countdown, or the reverse";
    if (color != (reading || closing ? INSGREEN : INSYELLOW)) return "wrong colour while open";
    return {};
  }
  if (s_.lngCloseTicks > 0) {
    // The pump closed the link itself; the reset is pending and the colour is still the one
    // of the state it interrupted.
    if (color != INSYELLOW && color != INSGREEN) return "red before the pump's reset";
    return {};
  }
  if (reading || closing) return "streaming or closing while closed";
  if (color != INSRED) return "closed but not red";
  return {};
}

}  // namespace gyrovane
