// The live view's sensor when a gyrovane daemon owns it: the real daemon as a child process on a
// socket in a temporary folder, watched through it. Its reader thread hands the batches over
// while the pages' commands start, stop and record; under the sanitizers this is where a race
// between the reader and a capture's start or end would show.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "remote/daemon_client.h"
#include "remote/remote_sensor.h"
#include "sensor/failure.h"
#include "sensor/temporary_folder.h"
#include "serve/live_sensor.h"
#include "tests/support/child_process.h"

namespace gyrovane::serve {
namespace {

using gyrovane::testing::ChildProcess;
using gyrovane::testing::ReadAll;
using Steady = std::chrono::steady_clock;

class LiveSensorThroughDaemon : public ::testing::Test {
 protected:
  // Starts the daemon with one simulated sensor, and the sensor watched through it.
  void SetUp() override { Begin({}); }
  void Begin(const std::vector<std::string>& extra) {
    std::vector<std::string> command = {GYROVANE_EXE, "daemon",   "--simulate",
                                        "1",          "--socket", socket_.string()};
    command.insert(command.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<ChildProcess>(command, "/dev/null", err_);
    sensor_ = std::make_unique<LiveSensor>(
        std::make_unique<remote::RemoteSensor>(Connect(socket_), "SIM00001"));
    OpenWhenReady(*sensor_);
  }

  // Opens `sensor`, waiting while the daemon still opens it.
  void OpenWhenReady(LiveSensor& sensor) {
    const auto until = Steady::now() + std::chrono::seconds(10);
    for (;;) {
      try {
        sensor.Open();
        return;
      } catch (const sensor::Failure& f) {
        if (f.kind() != sensor::FailureKind::Timeout || Steady::now() > until) throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void TearDown() override {
    sensor_.reset();
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(std::chrono::seconds(15)), 0) << ReadAll(err_);
  }

  // A client of the daemon, trying again while it comes up.
  std::unique_ptr<remote::DaemonClient> Connect(const std::filesystem::path& socket) {
    const auto until = Steady::now() + std::chrono::seconds(10);
    for (;;) {
      if (auto client = remote::DaemonClient::Connect(socket)) return client;
      if (Steady::now() > until) {
        ADD_FAILURE() << "no daemon at " << socket << ": " << ReadAll(err_);
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits until the sensor has counted more than `samples`; false when it did not in time.
  bool WaitForMoreThan(std::uint64_t samples) {
    const auto until = Steady::now() + std::chrono::seconds(20);
    while (sensor_->status().samples <= samples) {
      if (Steady::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  sensor::TemporaryFolder folder_{"run the live view through a daemon"};
  std::filesystem::path socket_ = folder_.path() / "daemon.sock";
  std::filesystem::path err_ = folder_.path() / "daemon.err";
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<LiveSensor> sensor_;
};

TEST_F(LiveSensorThroughDaemon, SamplesReachTheHistoryAndSettingsReachEveryClient) {
  EXPECT_TRUE(sensor_->status().info.simulated);
  sensor_->Start();
  ASSERT_TRUE(WaitForMoreThan(200)) << ReadAll(err_);
  EXPECT_TRUE(sensor_->status().streaming);
  EXPECT_GT(sensor_->WithHistory([](const History& h) { return h.added(); }), 0U);

  sensor_->Set(G8, F2, std::nullopt);
  EXPECT_EQ(sensor_->status().info.gain, G8);
  // Another client of the daemon hears the same settings.
  remote::RemoteSensor other(Connect(socket_), "SIM00001");
  EXPECT_EQ(other.Info().gain, G8);  // the daemon has long opened it
  EXPECT_EQ(other.Info().filter, F2);

  sensor_->Stop();
  EXPECT_FALSE(sensor_->status().streaming);
}

// A capture through the daemon is a whole session of the sensor's link: the daemon opens it again
// for the recording, and the samples the page counts as the capture's are those the file holds.
// Recorded twice, the reader thread running all along.
TEST_F(LiveSensorThroughDaemon, ACaptureHoldsTheSessionItCounts) {
  sensor_->Start();
  ASSERT_TRUE(WaitForMoreThan(100)) << ReadAll(err_);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    sensor_->StartCapture();
    EXPECT_TRUE(sensor_->status().recording);
    ASSERT_TRUE(WaitForMoreThan(sensor_->status().samples + 300)) << ReadAll(err_);
    sensor_->StopCapture();
    const Status status = sensor_->status();
    EXPECT_FALSE(status.recording);
    EXPECT_TRUE(status.streaming);  // the stream goes on after the recording
    ASSERT_FALSE(status.capture_path.empty());
    EXPECT_GT(status.capture_samples, 0U);
    const std::string text = ReadAll(status.capture_path);
    EXPECT_EQ(text.size(), status.capture_bytes);
    EXPECT_NE(text.find(" open SIM00001\n"), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find(" stop " + std::to_string(status.capture_samples) + "\n"),
              std::string::npos)
        << text.substr(text.size() > 400 ? text.size() - 400 : 0);
    EXPECT_NE(text.find(" close\n"), std::string::npos);
  }
  sensor_->Stop();
  EXPECT_FALSE(sensor_->status().streaming);
}

class LiveSensorThroughFailingDaemon : public LiveSensorThroughDaemon {
 protected:
  void SetUp() override { Begin({"--sim-fault", "unplug@1500ms"}); }
};

// A page that shows a sensor without watching it hears none of the daemon's words about it:
// its face still follows the sensor, which another page's stream loses.
TEST_F(LiveSensorThroughFailingDaemon, ASensorNotWatchedShowsItsLoss) {
  sensor_->Start();
  ASSERT_TRUE(WaitForMoreThan(100)) << ReadAll(err_);
  LiveSensor shown(std::make_unique<remote::RemoteSensor>(Connect(socket_), "SIM00001"));
  OpenWhenReady(shown);
  EXPECT_EQ(shown.status().health.face, INSGREEN);
  const auto until = Steady::now() + std::chrono::seconds(20);
  while (sensor_->status().health.face == INSGREEN && Steady::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(sensor_->status().health.face, INSRED) << "the watched stream was not lost";
  while (shown.status().health.face == INSGREEN && Steady::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(shown.status().health.face, INSRED);
  EXPECT_FALSE(shown.status().streaming);
}

}  // namespace
}  // namespace gyrovane::serve
