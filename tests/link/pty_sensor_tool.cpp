// The pseudo-terminal sensor as a program, for tests written in other languages (the Python
// package's): it serves the simulated sensor on a pseudo-terminal, prints the directory of
// by-id style names that leads to it, and takes one command a line on its standard input:
//   unplug      the cable is pulled
//   silence     the sensor stops sending records
//   no-answer   the sensor ignores the open's settings request
// answering "ok" (or "?" for a command it does not know). It ends at "quit" or at the end of
// its input, so it never outlives the test that started it.
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>

#include "tests/link/pty_sensor.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using gyrovane::sim::SimulatedSensor;
  const std::string serial = argc > 1 ? argv[1] : "GV000001";
  gyrovane::testing::TempDir dir;
  gyrovane::testing::PtySensor pty(serial);
  const fs::path by_id = dir.path() / "by-id";
  fs::create_directory(by_id);
  fs::create_symlink(pty.slave_path(), by_id / pty.ByIdName());
  std::cout << by_id.string() << std::endl;

  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "quit") break;
    if (command == "unplug") {
      pty.Unplug();
    } else if (command == "silence") {
      pty.Run([](SimulatedSensor& s) { s.Silence(std::numeric_limits<std::int64_t>::max() / 4); });
    } else if (command == "no-answer") {
      pty.Run([](SimulatedSensor& s) { s.IgnoreSettingsRequest(true); });
    } else {
      std::cout << "?" << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  return 0;
}
