// The command line of `gyrovane`: every command with its arguments, options, value names, help
// text and examples, and argv turned into the command to run. A bad command line ends as one
// line on stderr that says what is wrong and which help to read, and exit code 2.
#pragma once

namespace gyrovane::cli {

// Parses argv, runs the command it names, and returns the exit code (errors.h). Help and
// --version go to stdout; every failure is one line on stderr.
int RunCommandLine(int argc, char** argv);

}  // namespace gyrovane::cli
