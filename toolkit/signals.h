// Ctrl-C, and SIGTERM and SIGHUP (a service stopped, a terminal closed): the first sets a flag
// that the commands poll, so a stream ends through the control's delayed close and its files are
// complete; a second of the same ends the program at once.
#pragma once

namespace gyrovane::toolkit {

void InstallInterruptHandler();
bool Interrupted();
// How the stream was ended, for its summary: "interrupted", "terminated", "hung up"; empty while
// no signal came.
const char* InterruptedBy();

}  // namespace gyrovane::toolkit
