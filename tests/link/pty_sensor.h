// The simulated sensor on the far side of a pseudo-terminal, on the steady clock and its own
// thread, so the serial backend is tested on a real terminal exactly as it runs for users: the
// control's bytes arrive as the sensor's commands, and the sensor's bytes leave at the line
// rate of 500,000 baud. A directory of by-id style names leads to it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulated_sensor.h"
#include "timing/clock.h"

namespace gyrovane::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class PtySensor {
 public:
  explicit PtySensor(std::string serial = "GV000001");
  ~PtySensor();
  PtySensor(const PtySensor&) = delete;
  PtySensor& operator=(const PtySensor&) = delete;

  // The terminal the link opens.
  const std::string& slave_path() const { return slave_path_; }
  // The by-id style name udev would give an FTDI adapter with this sensor's serial number.
  std::string ByIdName() const;

  // Runs `job` on the sensor's thread and returns when it has run.
  void Run(const std::function<void(sim::SimulatedSensor&)>& job);
  // The cable is pulled: the far side closes, and the terminal hangs up.
  void Unplug();

 private:
  struct Job {
    std::function<void(sim::SimulatedSensor&)> work;
    std::promise<void> done;
  };
  void Loop();
  void RunJobs();
  void FeedCommands();

  SteadyClock clock_;
  sim::SimulatedSensor sensor_;
  int master_ = -1;
  std::string slave_path_;
  std::string incoming_;
  std::string outgoing_;
  std::mutex mutex_;
  std::vector<Job> jobs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace gyrovane::testing
