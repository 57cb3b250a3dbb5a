// One sensor as the live view sees it: either the control on a thread of its own (the sensor
// layer's runner, which runs the ticks and the commands posted to it and after each tick moves
// its samples into a bounded history for the pages), or a sensor a gyrovane daemon owns, whose
// batches a reader thread moves there as they come; both keep what the pages show about the
// connection. Pages only read the history and the status, each under a short lock, and their
// commands wait for the sensor's thread or the daemon; no page ever waits for another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "remote/daemon_capture.h"
#include "remote/remote_sensor.h"
#include "sensor/hosted_sensor.h"
#include "sensor/rate_meter.h"
#include "sensor/runner.h"
#include "sensor/source.h"
#include "sensor/temporary_folder.h"
#include "serve/capture_switch.h"
#include "serve/frame_beat.h"
#include "serve/frame_builder.h"

namespace gyrovane::serve {

// Ten minutes at the line's full rate, 1,724 records a second.
inline constexpr std::size_t kHistoryCapacity = 1'050'000;

struct Status {
  sensor::Health health;
  bool streaming = false;
  std::uint64_t samples = 0;  // since the stream started
  double per_s = 0;           // over the last second or so
  std::uint64_t gaps = 0;     // places where records were lost, and how many
  std::uint64_t missing = 0;
  std::string ending;  // why the stream ended on its own, in words
  // Settings and calibration as last read; `info_version` counts the reads.
  sensor::SensorInfo info;
  std::uint64_t info_version = 0;
  // A capture being recorded, or the last one recorded, to be downloaded.
  bool recording = false;
  std::string capture_name;  // "SIM00001-20261216-104512.capture"
  std::filesystem::path capture_path;
  std::uint64_t capture_samples = 0;
  std::uintmax_t capture_bytes = 0;
};

// What decides whether a page hears the status at once, cheap enough to look at for every
// frame: a change in any of it is told without waiting for the counters' turn.
struct Glance {
  std::int32_t face = 0;
  Phase phase = Phase::Closed;
  bool streaming = false;
  bool ended = false;  // the stream ended on its own
  std::uint64_t info_version = 0;
  std::uint64_t last_notice = 0;  // the newest notice's number
  bool operator==(const Glance&) const = default;
};

struct Notice {
  std::uint64_t number;  // from 1, one more per notice
  std::string text;
};

class LiveSensor {
 public:
  // Finds the sensor's link (throws sensor::Failure); nothing is opened yet.
  explicit LiveSensor(const sensor::SourceSpec& spec, int frames_per_s = kFramesPerS);
  // A sensor a gyrovane daemon owns, watched through it: its stream runs on for the daemon's other
  // clients whatever the page does; start and stop watch it, a capture has the daemon start it
  // again and records the link's traffic from that open, and settings changed here are told to
  // every client.
  explicit LiveSensor(std::unique_ptr<remote::RemoteSensor> remote, int frames_per_s = kFramesPerS);
  ~LiveSensor();
  LiveSensor(const LiveSensor&) = delete;
  LiveSensor& operator=(const LiveSensor&) = delete;

  // --- Commands: each waits for the sensor's thread and throws sensor::Failure when the
  // control refuses, std::invalid_argument for a value it does not take. ---
  // Opens the sensor and reads its settings and calibration.
  void Open();
  // Starts a stream (after ending one that ended on its own).
  void Start();
  // Ends the stream through the delayed close, which closes the sensor, and the capture with
  // it.
  void Stop();
  // Closes the sensor, then opens it again recording what goes over the link into a capture
  // file, and starts the stream. Throws sensor::Failure when the file cannot be written.
  void StartCapture();
  // Ends the capture, whose session ends with the sensor's close, and starts the stream again
  // at once when it was running: the sensor goes on as before the recording. The file stays for
  // download until the next.
  void StopCapture();
  void Set(std::optional<std::int32_t> gain, std::optional<std::int32_t> filter,
           std::optional<std::int32_t> rate);

  // --- For the pages, from any thread. ---
  Status status();
  Glance glance();
  // The notices numbered after `after`, oldest first.
  std::vector<Notice> NoticesAfter(std::uint64_t after);
  // Waits for the next frame's beat after `seen` (see FrameBeat::Wait), or `until`: the
  // connections wake together at the sensor's ticks, and at once for what a page should hear
  // without delay.
  std::uint64_t WaitForFrame(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
    return beat_.Wait(seen, until);
  }
  // Lets every waiting connection go, as the server stops.
  void WakeWatchers() { beat_.Now(); }
  // Runs `read` with the history locked; keep it short.
  template <typename Read>
  auto WithHistory(Read read) {
    std::lock_guard lock(mutex_);
    return read(static_cast<const History&>(history_));
  }

 private:
  // After each tick or job of the sensor's thread, or batch of the daemon's: what was taken, into
  // the history.
  void HandOver(sensor::Taken taken);
  // The daemon's sensor's reader, until quit_.
  void ReadFromDaemon();
  // A capture through the daemon into daemon_file_: begun, and ended with the samples kept in it.
  void BeginDaemonCapture(const capture::Capture& meta);
  // False when the file could not be written whole; `kept` (when given) is told the samples it
  // holds.
  bool EndDaemonCapture(std::uint64_t* kept);
  void ReadInfo();
  void AddNotice(std::string text);

  // Made on the sensor's thread, with the control; touched only there.
  // Ends the stream and its capture.
  void EndCapture();

  std::optional<CaptureSwitch> capture_;
  std::optional<sensor::TemporaryFolder> capture_dir_;  // made at the first capture
  // Seconds from this object's start to the running stream's, for a time axis that goes on
  // across streams.
  std::int64_t created_us_ = 0;

  std::mutex mutex_;
  History history_{kHistoryCapacity};
  Status status_;
  double stream_offset_s_ = 0;
  std::deque<Notice> notices_;
  std::uint64_t notice_count_ = 0;
  sensor::RateMeter rate_;
  FrameBeat beat_;

  // --- A sensor through a daemon: the reader thread takes and hands over under feed_mutex_,
  // which a capture's start and end take too, so that the samples counted as the capture's are
  // those of the stream started again for it. ---
  std::unique_ptr<remote::RemoteSensor> remote_;
  std::mutex feed_mutex_;
  std::optional<std::ofstream> daemon_file_;
  std::optional<remote::DaemonCapture> daemon_capture_;
  std::uint64_t daemon_kept_ = 0;
  std::int64_t daemon_last_arrival_us_ = 0;
  std::atomic<bool> quit_{false};
  std::thread reader_;

  // Last: its thread starts after, and ends before, everything it touches. Null through a
  // daemon.
  std::unique_ptr<sensor::Runner> runner_;
  sensor::HostedSensor* sensor_ = nullptr;  // the runner or the daemon's sensor
};

}  // namespace gyrovane::serve
