// Where the connection stands, as one value: what hosts show and what tests wait for, instead
// of each of them reading the control's flags and countdowns and combining them their own way.
#pragma once

#include <string_view>

namespace gyrovane {

enum class Phase {
  Closed,         // no link; an open may start
  Opening,        // INSOpen has opened the link and not yet returned: its events and its wait
  Open,           // the link is open and configured, the sensor idle
  Streaming,      // started; records arrive
  Closing,        // stopped; the delayed close counts down and still decodes what arrives
  AwaitingReset,  // the pump closed the link itself; its reset to Closed is counting down
};

// "closed", "opening", "open", "streaming", "closing", "awaiting reset".
std::string_view PhaseName(Phase phase);

}  // namespace gyrovane
