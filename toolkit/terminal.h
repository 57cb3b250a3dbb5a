// What the tool writes on stderr: one-line reports prefixed with the program's name, and the
// live status line, which is only drawn on a terminal and is cleared before any report.
#pragma once

#include <string_view>

namespace gyrovane::toolkit {

bool StderrIsTerminal();
bool StdoutIsTerminal();
// The standard output goes where a reader follows it as it comes: a terminal, a pipe or a
// socket, not a file.
bool StdoutIsFollowed();

// "gyrovane: <text>" and a newline on stderr.
void PrintLine(std::string_view text);

// How much the tool says on stderr besides its reports: 0 by default; 1 with -v, every call to
// the link and the backends' notes; 2 with -vv, also the polls of the receive queue.
void SetVerbosity(int level);
int Verbosity();

// Redraws the status line in place (no newline). Does nothing when stderr is not a terminal.
void ShowStatus(std::string_view text);
// Removes the status line, if one is shown.
void ClearStatus();

}  // namespace gyrovane::toolkit
