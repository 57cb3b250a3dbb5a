// gyrovane: the command-line host. Every command, option and help text is in command_line.cpp.
#include "cli/command_line.h"

int main(int argc, char** argv) {
  return gyrovane::cli::RunCommandLine(argc, argv);
}
