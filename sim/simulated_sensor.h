// A model of the sensor and its USB-serial cable: it answers the control's commands, streams
// data records at the selected output rate, paces its bytes at the line rate (500,000 baud,
// ten bits a byte, so 20 us a byte) and can be told to misbehave in every way the control must
// survive. Time comes from a Clock, so under a VirtualClock every run is deterministic.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "control/records.h"
#include "link/link.h"
#include "timing/clock.h"

namespace gyrovane::sim {

// The link operations, for aiming a fault at one of them.
using Op = link::Operation;
inline constexpr int kOpCount = link::kOperationCount;

// The serial number of the built-in simulated sensor, wherever a host offers it.
inline constexpr char kSerialNumber[] = "SIM00001";

inline constexpr std::int64_t kByteTimeUs = records::kByteTimeUs;

// The noise of one axis, in counts, as an Allan deviation reads it: white noise of this density
// (N, counts/sqrt(Hz): each record's deviation is N * sqrt(records a second)), bias instability
// (B, counts: a flicker floor of 0.664 B from 1 s to 1000 s, made of Gauss-Markov processes
// half a decade apart in correlation time from 0.1 s to 10^4 s, flat there within 2%), and
// rate random walk (K, counts/sqrt(s): the bias wanders by K * sqrt(period) each record).
struct AxisNoise {
  double white_density = 0;
  double bias_instability = 0;
  double rate_random_walk = 0;
};

using Vector3 = std::array<double, 3>;
using Matrix3 = std::array<Vector3, 3>;  // rows
inline constexpr Matrix3 kIdentity3 = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// How a group's counts stand to what it senses, written as a sensor profile converts them
// (profile/PROFILE_FORMAT.md, without temperature coefficients):
//
//   physical = misalignment * (scale x (raw - offset))
//
// The simulated sensor runs this backwards, raw = offset + (misalignment^-1 physical) / scale,
// so a profile holding these very numbers gives back the physical truth, and a calibration's
// estimates can be held against them.
struct Transfer {
  Vector3 scale{1, 1, 1};             // physical unit per count; none may be 0
  Vector3 offset{0, 0, 0};            // counts
  Matrix3 misalignment = kIdentity3;  // must be invertible
};

// Which of the sensor's axes points up, as it rests on a level table. At rest the
// accelerometer reads the table's push, +g along the axis that points up.
enum class Pose { kXUp, kXDown, kYUp, kYDown, kZUp, kZDown };

// The sensor turned through still poses, one after the other, as when it is calibrated on a
// table: at rest in each for `hold_s`, then turning to the next at a steady rate for `move_s`,
// the gyroscope reading the turn. After the last it stays there.
struct PoseSchedule {
  std::vector<Pose> poses = {Pose::kZUp,   Pose::kZDown, Pose::kXUp,
                             Pose::kXDown, Pose::kYUp,   Pose::kYDown};
  double hold_s = 30;
  double move_s = 3;
  // Each pose lies this many degrees off its axis, in a direction drawn from the sensor's seed:
  // a table not quite level, a case not quite square on it.
  double tilt_deg = 0;

  // From the first pose's start to the last one's end.
  double DurationS() const;
};

// What the sensor measures and how noisily, for characterising it. The default is the sensor
// every test and demonstration has always seen: a slow sway with a little white noise.
struct SensorModel {
  // At rest: no rotation, and gravity as these accelerometer counts (x, y, z) in place of the
  // sway, with no noise but `noise` (so a record of it shows exactly the noise set here).
  bool still = false;
  std::array<double, 3> gravity_counts{0, 0, 4096};
  // GYROX, GYROY, GYROZ, ACCELX, ACCELY, ACCELZ. Its own random numbers (seeded from the
  // sensor's seed), so that setting it leaves the sway's noise as it was.
  std::array<AxisNoise, 6> noise{};

  // A sensor at rest (or in `poses`) whose counts come from the physical truth, in SI units,
  // through these: the gyroscope from the rate of turn in rad/s (0 at rest), the accelerometer
  // from the table's push in m/s^2 (`gravity` up). A group left empty reads as before: the
  // gyroscope 0, the accelerometer `gravity_counts`. The noise, in counts, comes on top.
  std::optional<Transfer> gyro;
  std::optional<Transfer> accel;
  double gravity = 9.80665;  // m/s^2
  // Turned through still poses, timed from SetModel, at rest throughout as `still` is.
  // Without it a still sensor rests with +z up.
  std::optional<PoseSchedule> poses;
};

class SimulatedSensor {
 public:
  explicit SimulatedSensor(const Clock& clock, std::string serial = kSerialNumber,
                           std::uint64_t seed = 1);

  const std::string& serial() const { return serial_; }
  std::int64_t NowUs() const { return clock_.NowUs(); }

  // --- What the link calls. ---
  // Consults and consumes the fault aimed at `op`; kOk when there is none.
  link::Status Fault(Op op);
  // A write's bytes; returns how many the device accepted (less under ShortWrite).
  std::uint32_t Receive(std::string_view bytes);
  // Bytes arrived by now and not yet read (capped by SetReportLimit).
  std::uint32_t Available();
  // Takes up to `n` arrived bytes. Never more than have arrived.
  std::uint32_t Take(char* out, std::uint32_t n);
  void PurgeBuffers();

  // --- The device's settings and calibration. ---
  records::Settings& settings() { return settings_; }
  bool streaming() const { return streaming_; }
  // The time from one data record to the next at the current output rate, on the sensor's own
  // clock as the host's clock measures it.
  std::int64_t RecordPeriodNs() const;

  // --- What it measures. ---
  // Throws std::invalid_argument for a transfer with a zero scale or a misalignment that has
  // no inverse, and for a schedule with no pose or a negative time.
  void SetModel(const SensorModel& model);

  // --- The sensor's clock and the cable's USB side. ---
  // The sensor's crystal runs fast (ppm > 0: records come a little more often) or slow.
  void SetClockSkewPpm(double ppm) { skew_ppm_ = ppm; }
  // From now on the cable's USB chip stands between the line and the host. It sends a packet of
  // 62 bytes as soon as it holds that many, and a short packet with whatever it holds (perhaps
  // nothing) when `latency_us` have passed since its last packet. The host's driver collects
  // packets into transfers of `transfer_bytes` (64-byte packets, 62 of them data) and sees a
  // transfer's bytes only when it is full or a short packet ends it. So a steady stream of more
  // than 62 bytes per latency period arrives in whole transfers, a slower one on the timer.
  // Latency 0 (the default) makes each byte readable the moment it is off the line.
  void SetUsbDelivery(std::int64_t latency_us, std::uint32_t transfer_bytes = 4096);

  // --- Faults. ---
  // The next `count` calls of `op` fail with `status` (count < 0: every call from now on).
  void FailNext(Op op, link::Status status, int count = 1);
  // The next `count` writes accept only `accepted` bytes, with status 0.
  void ShortWrite(std::uint32_t accepted, int count = 1);
  // The sensor ignores "T" (it never answers with its settings record).
  void IgnoreSettingsRequest(bool ignore) { ignore_settings_request_ = ignore; }
  // No record is produced for the next `duration_us` (the stream itself stays on).
  void Silence(std::int64_t duration_us);
  // Raw bytes on the wire now: paced at the line rate, or all arrived at once.
  void Inject(std::string_view bytes, bool instant = false);
  void InjectErrorRecord(std::int32_t code, bool instant = false);
  void InjectSettingsRecord(bool instant = false);
  // `count` data records, all arrived at once: a backlog as after a stalled host.
  void Burst(int count);
  // The next `count` data records are lost on the line (line noise that the pump skips).
  void DropRecords(int count);
  // Records produced while this many bytes wait unread are lost, as when a host that stopped
  // reading lets the buffers fill (0: no limit).
  void SetQueueLimit(std::uint32_t max_bytes) { queue_limit_ = max_bytes; }
  // The queue poll reports at most this many bytes (0: no limit), so reads split records at
  // whatever byte the limit falls on.
  void SetReportLimit(std::uint32_t max_bytes) { report_limit_ = max_bytes; }
  // The cable is pulled: every later call fails with an I/O error, except the close.
  void Unplug() { unplugged_ = true; }
  bool unplugged() const { return unplugged_; }
  // The cable goes back in: the sensor powers up afresh, idle, with nothing on the line and its
  // power-on settings (I100, F0, G1), so a host must open it and give it its settings again.
  void Replug();
  // A knock every sensor on one table feels at once: from `at_us` (the host's clock) on, every
  // gyroscope and accelerometer axis reads `counts` more, rising to it evenly over
  // kStepRiseUs, so that where a record falls on the rise tells when, within its period, the
  // step began. Each call adds a step; ClearSteps removes them all.
  static constexpr std::int64_t kStepRiseUs = 10'000;
  void StepAt(std::int64_t at_us, std::int32_t counts) { steps_.push_back({at_us, counts}); }
  void ClearSteps() { steps_.clear(); }

  // --- For tests: what happened. ---
  // Carry the record counter in GYROX (low 16 bits) and GYROY (high 16 bits), so a reader can
  // check for loss and order from the decoded values alone.
  void SetTagging(bool on) { tagging_ = on; }
  const std::vector<std::string>& commands() const { return commands_; }
  const std::vector<records::Sample>& sent() const { return sent_; }
  std::uint64_t records_sent() const { return sent_.size(); }
  // For each record of sent(): its sample time (host clock, ns), its place in the sensor's
  // schedule (silent places count too) and whether it was lost on the way.
  struct Emission {
    std::int64_t time_ns;
    std::uint64_t slot;
    bool lost;
  };
  const std::vector<Emission>& emissions() const { return emissions_; }
  // Reads that asked for more bytes than had arrived (a real device would block on them).
  int over_reads() const { return over_reads_; }
  void NoteOverRead() { ++over_reads_; }

 private:
  struct Chunk {
    std::int64_t start_us;  // the first byte arrives at start_us + kByteTimeUs
    std::string bytes;
    std::size_t taken = 0;
  };

  void Advance();
  void Emit(std::int64_t at_us, std::string_view bytes, bool instant);
  records::Sample MakeSample(std::uint64_t seq, std::int64_t t_us);
  void Answer(std::string_view command);
  // Bytes off the line by `t_us` and not yet taken by the host.
  std::uint64_t LineBytes(std::int64_t t_us) const;
  // When the `count`-th byte since the last purge is off the line.
  std::int64_t LineTimeOfByte(std::uint64_t count) const;
  std::uint64_t Unread() const;
  void Deliver();
  std::uint32_t ArrivedBytes() const;

  // The steps' sum at `t_us`, in counts.
  double StepCounts(std::int64_t t_us) const;
  void PowerOnSettings();

  // One record's worth of the model's noise on each axis, in counts.
  std::array<double, 6> ModelNoise();
  // The physical truth `t_s` seconds after SetModel: the rate of turn (rad/s) and the
  // table's push (m/s^2), both in the sensor's axes.
  struct Truth {
    Vector3 rate;
    Vector3 push;
  };
  Truth ModelTruth(double t_s) const;

  const Clock& clock_;
  std::string serial_;
  std::mt19937_64 rng_;
  SensorModel model_{};
  bool modelled_ = false;
  std::mt19937_64 noise_rng_;
  std::uint64_t seed_;
  std::int64_t model_start_us_ = 0;
  // The schedule's poses as unit vectors (tilted as set), and the transfers' inverses.
  std::vector<Vector3> pose_up_;
  Matrix3 gyro_inverse_ = kIdentity3;
  Matrix3 accel_inverse_ = kIdentity3;
  // Per axis: the rate random walk's bias and the bias-instability processes' states.
  std::array<double, 6> walk_{};
  std::array<std::vector<double>, 6> flicker_{};
  records::Settings settings_{};
  std::array<link::Status, kOpCount> fault_status_{};
  std::array<int, kOpCount> fault_count_{};
  std::uint32_t short_write_bytes_ = 0;
  int short_write_count_ = 0;
  bool ignore_settings_request_ = false;
  bool streaming_ = false;
  bool tagging_ = false;
  bool unplugged_ = false;
  struct Step {
    std::int64_t at_us;
    std::int32_t counts;
  };
  std::vector<Step> steps_;
  std::int64_t next_record_ns_ = 0;
  std::uint64_t next_slot_ = 0;
  double skew_ppm_ = 0;
  int drop_records_ = 0;
  std::uint32_t queue_limit_ = 0;
  // USB delivery: bytes taken by the host and bytes handed over, both since the last purge.
  std::int64_t usb_latency_us_ = 0;
  std::uint32_t usb_transfer_bytes_ = 4096;
  std::int64_t latency_deadline_us_ = 0;
  std::uint64_t packed_total_ = 0;   // bytes sent in packets
  std::uint64_t transfer_fill_ = 0;  // data bytes in the transfer being filled
  std::uint64_t taken_total_ = 0;
  std::uint64_t delivered_total_ = 0;
  std::int64_t silent_until_us_ = 0;
  std::int64_t line_free_us_ = 0;
  std::uint32_t report_limit_ = 0;
  std::deque<Chunk> wire_;
  std::vector<std::string> commands_;
  std::vector<records::Sample> sent_;
  std::vector<Emission> emissions_;
  int over_reads_ = 0;
};

}  // namespace gyrovane::sim
