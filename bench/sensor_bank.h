// Line-rate sensors (bench/line_rate_sensor.h) in one folder of by-id names, served every
// millisecond on a thread of their own, for the benchmarks that set whole daemons against them.
#pragma once

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/line_rate_sensor.h"

namespace gyrovane::bench {

class SensorBank {
 public:
  // `count` sensors, the i-th with the serial number serial(i), in a folder named after `name`
  // and this process.
  SensorBank(int count, const std::string& name, const std::function<std::string(int)>& serial) {
    dir_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    for (int i = 0; i < count; ++i) {
      sensors_.push_back(std::make_unique<LineRatePtySensor>(true, serial(i), dir_));
    }
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        for (auto& s : sensors_) s->Serve();
        timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
      }
    });
  }
  ~SensorBank() {
    stop_ = true;
    thread_.join();
    sensors_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SensorBank(const SensorBank&) = delete;
  SensorBank& operator=(const SensorBank&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<LineRatePtySensor>> sensors_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace gyrovane::bench
