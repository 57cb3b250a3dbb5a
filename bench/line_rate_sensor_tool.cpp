// The line-rate sensor as a program, for benchmarks of hosts in other languages (the Python
// package's): prints the directory of by-id style names that leads to it, serves it every
// millisecond, and ends when its standard input closes, so it never outlives its benchmark.
//
//   gyrovane_line_rate_sensor [--mute]
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench/line_rate_sensor.h"

int main(int argc, char** argv) {
  const bool mute = argc > 1 && std::strcmp(argv[1], "--mute") == 0;
  gyrovane::bench::LineRatePtySensor sensor(!mute);
  std::printf("%s\n", sensor.dir().c_str());
  std::fflush(stdout);
  for (;;) {
    sensor.Serve();
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 0) > 0) {
      char byte;
      if (read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
    timespec pause{0, 1'000'000};  // the line's bytes go out in 1 ms steps
    nanosleep(&pause, nullptr);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(sensor.records_sent()));
  return 0;
}
