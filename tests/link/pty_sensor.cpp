#include "tests/link/pty_sensor.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "control/protocol.h"

namespace gyrovane::testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "gyrovane-link-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

PtySensor::PtySensor(std::string serial) : sensor_(clock_, std::move(serial)) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname_r failed");
  slave_path_ = name;
  thread_ = std::thread([this] { Loop(); });
}

PtySensor::~PtySensor() {
  stop_ = true;
  thread_.join();
  if (master_ >= 0) ::close(master_);
}

std::string PtySensor::ByIdName() const {
  return "usb-FTDI_Gyrovane_Sensor_" + sensor_.serial() + "-if00-port0";
}

void PtySensor::Run(const std::function<void(sim::SimulatedSensor&)>& job) {
  std::future<void> done;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({job, {}});
    done = jobs_.back().done.get_future();
  }
  done.get();
}

void PtySensor::Unplug() {
  Run([this](sim::SimulatedSensor&) {
    ::close(master_);
    master_ = -1;
  });
}

void PtySensor::RunJobs() {
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
  }
  for (Job& j : jobs) {
    j.work(sensor_);
    j.done.set_value();
  }
}

// A terminal delivers bytes, not writes: cut them back into the sensor's commands, which are
// one letter ("T", "S", "E"), a letter and a digit ("G", "F", "I"), or a parameter string.
void PtySensor::FeedCommands() {
  while (!incoming_.empty()) {
    const char c = incoming_.front();
    std::size_t n = incoming_.size();
    if (c == protocol::kRequestSettings || c == protocol::kStartStream ||
        c == protocol::kStopStream) {
      n = 1;
    }
    if (protocol::SettingOf(c) != nullptr) {
      if (incoming_.size() < 2) return;
      n = 2;
    }
    sensor_.Receive(std::string_view(incoming_).substr(0, n));
    incoming_.erase(0, n);
  }
}

void PtySensor::Loop() {
  while (!stop_) {
    RunJobs();
    if (master_ >= 0) {
      char in[256];
      // Without the other side open the master reads EIO: nothing to do until it is.
      const ssize_t n = ::read(master_, in, sizeof in);
      if (n > 0) {
        incoming_.append(in, static_cast<std::size_t>(n));
        FeedCommands();
      }
      if (outgoing_.empty()) {
        const std::uint32_t ready = sensor_.Available();
        outgoing_.resize(ready);
        outgoing_.resize(sensor_.Take(outgoing_.data(), ready));
      }
      if (!outgoing_.empty()) {
        // A full terminal (its reader throttled) refuses more: keep the rest for next time.
        const ssize_t w = ::write(master_, outgoing_.data(), outgoing_.size());
        if (w > 0) outgoing_.erase(0, static_cast<std::size_t>(w));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace gyrovane::testing
