// The test library's own two exports, for tests that load it and steer its simulated sensor
// "GV000001". Look them up in the loaded library by these names.
//
// GvFake_Control(command) returns 0 when the command was understood, -1 otherwise:
//   "reset"                          fresh sensors, nothing open
//   "fail <Op> <status> [count]"     the next `count` (default 1, -1 for all) calls of the
//                                    operation (OpenEx, Purge, SetDivisor, ..., Close) fail
//   "unplug"                         every later call but the close fails with an I/O error
//   "tagging on|off"                 carry the record counter in GYROX / GYROY
//   "ignore-settings on|off"         never answer "T"
//   "interleave <0..9>"              the output rate the sensor streams at
//   "latency-min <ms>"               FT_SetLatencyTimer refuses anything shorter (default 1)
// GvFake_Query(question) returns the answer, or -1 for an unknown question:
//   "stale-handle-calls"  calls on a handle that was closed or never opened
//   "open"                1 while GV000001 is open
//   "second-open"         1 while GV000002 is open
//   "open-calls"          calls of FT_OpenEx, whatever their outcome
//   "latency-timer"       the latency timer in ms as FT_SetLatencyTimer last set it, -1 never
//   "records-sent"        data records GV000001 has sent
//   "commands"            writes GV000001 has received
#pragma once

#include "link/d2xx_abi.h"

namespace gyrovane::fake_d2xx {

inline constexpr char kControlName[] = "GvFake_Control";
inline constexpr char kQueryName[] = "GvFake_Query";
using ControlFn = int(GYROVANE_D2XX_CALL*)(const char* command);
using QueryFn = long long(GYROVANE_D2XX_CALL*)(const char* question);

}  // namespace gyrovane::fake_d2xx
