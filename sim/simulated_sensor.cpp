/*
 * Produces the sensor's records and bytes on demand, as nothing here runs in the background. Calls
 * such as Receive, Available and Take first run Advance, which makes the records due by the
 * clock's present time, and Emit queues them on `wire_` as chunks with arrival times. When a USB
 * latency is set, Deliver then groups arrived bytes into packets and transfers, and Take hands
 * them to the host. The taken, packed and delivered totals count from the same purge, so they must
 * be reset together.
 */
#include "sim/simulated_sensor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "control/protocol.h"

namespace gyrovane::sim {

namespace {
constexpr std::int64_t kAnswerDelayUs = 500;
// A full-speed USB packet of the cable's chip: two status bytes, then data.
constexpr std::uint32_t kUsbPacketBytes = 64;
constexpr std::uint32_t kUsbStatusBytes = 2;

// Error codes the sensor answers bad commands with.
constexpr std::int32_t kUnknownCommand = 1;
constexpr std::int32_t kBadSetting = 2;
constexpr std::int32_t kBadParameterCount = 3;

// Rounds to the nearest count, halves away from zero, and saturates: 40000.2 becomes 32767 rather
// than wrapping to a negative reading.
std::int32_t Clamp16(double v) {
  return static_cast<std::int32_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

double Dot(const Vector3& a, const Vector3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
Vector3 Cross(const Vector3& a, const Vector3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vector3 Scaled(const Vector3& a, double k) {
  return {a[0] * k, a[1] * k, a[2] * k};
}
// Needs a vector other than zero. ModelTruth tests its cross product before calling this for that
// reason.
Vector3 Normalised(const Vector3& a) {
  return Scaled(a, 1 / std::sqrt(Dot(a, a)));
}
Vector3 Times(const Matrix3& m, const Vector3& v) {
  return {Dot(m[0], v), Dot(m[1], v), Dot(m[2], v)};
}

// The inverse by cofactors; throws when there is none worth the name.
Matrix3 Inverse(const Matrix3& m, const char* group) {
  const Vector3 c0 = Cross(m[1], m[2]), c1 = Cross(m[2], m[0]), c2 = Cross(m[0], m[1]);
  const double det = Dot(m[0], c0);
  // Written as a negated comparison so that a NaN determinant is refused too.
  if (!(std::fabs(det) > 1e-9)) {
    throw std::invalid_argument(std::string(group) + " misalignment has no inverse");
  }
  // The rows of the inverse are the columns of the cofactors over the determinant.
  Matrix3 inv{};
  for (std::size_t r = 0; r < 3; ++r) inv[r] = Scaled({c0[r], c1[r], c2[r]}, 1 / det);
  return inv;
}

Vector3 Up(Pose pose) {
  switch (pose) {
    case Pose::kXUp:
      return {1, 0, 0};
    case Pose::kXDown:
      return {-1, 0, 0};
    case Pose::kYUp:
      return {0, 1, 0};
    case Pose::kYDown:
      return {0, -1, 0};
    case Pose::kZUp:
      return {0, 0, 1};
    case Pose::kZDown:
      return {0, 0, -1};
  }
  return {0, 0, 1};
}

// Any unit vector at right angles to the unit vector `u`.
Vector3 Perpendicular(const Vector3& u) {
  // Picks the coordinate axis least aligned with `u`, which keeps the cross product well away from
  // zero. For u = (0, 0, 1) it takes x, and the result is (0, 1, 0).
  const Vector3 least = std::fabs(u[0]) <= std::fabs(u[1]) && std::fabs(u[0]) <= std::fabs(u[2])
                            ? Vector3{1, 0, 0}
                        : std::fabs(u[1]) <= std::fabs(u[2]) ? Vector3{0, 1, 0}
                                                             : Vector3{0, 0, 1};
  return Normalised(Cross(u, least));
}

// `v` turned by `angle` about the unit axis `n` (Rodrigues).
Vector3 Turned(const Vector3& v, const Vector3& n, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  const Vector3 nxv = Cross(n, v);
  const double ndv = Dot(n, v) * (1 - c);
  return {v[0] * c + nxv[0] * s + n[0] * ndv, v[1] * c + nxv[1] * s + n[1] * ndv,
          v[2] * c + nxv[2] * s + n[2] * ndv};
}

// raw = offset + (misalignment^-1 physical) / scale: the profile's conversion backwards.
Vector3 ToCounts(const Transfer& t, const Matrix3& inverse, const Vector3& physical) {
  const Vector3 u = Times(inverse, physical);
  return {t.offset[0] + u[0] / t.scale[0], t.offset[1] + u[1] / t.scale[1],
          t.offset[2] + u[2] / t.scale[2]};
}

void CheckTransfer(const Transfer& t, const char* group) {
  for (const double s : t.scale) {
    if (!(s != 0 && std::isfinite(s))) {
      throw std::invalid_argument(std::string(group) + " scale must be finite and not 0");
    }
  }
}
}  // namespace

// There is one move fewer than there are holds: the default six poses take 6 * 30 + 5 * 3 = 195 s.
// The test for an empty list also keeps the unsigned size() - 1 from wrapping.
double PoseSchedule::DurationS() const {
  if (poses.empty()) return 0;
  return static_cast<double>(poses.size()) * hold_s +
         static_cast<double>(poses.size() - 1) * move_s;
}

// Bias instability: Gauss-Markov processes of these correlation times, each with the same
// deviation, add up to an Allan deviation 1.076 times that deviation, flat within 2% between 1 s
// and 1000 s (from the processes' Allan variance in closed form).
constexpr double kFlickerTimesS[] = {0.1, 0.316, 1, 3.16, 10, 31.6, 100, 316, 1000, 3162, 10000};
constexpr double kFlickerFloorPerDeviation = 1.076;
// Dividing this by the factor above turns a bias instability B into the deviation of each process:
// B = 10 counts gives 10 * 0.664 / 1.076, about 6.17 counts. SetModel and ModelNoise must use the
// same ratio, or the processes would drift from their starting spread to another.
constexpr double kFlickerFloorPerB = 0.664;

SimulatedSensor::SimulatedSensor(const Clock& clock, std::string serial, std::uint64_t seed)
    : clock_(clock),
      serial_(std::move(serial)),
      rng_(seed),
      noise_rng_(seed ^ 0x6e6f697365ULL),
      seed_(seed) {
  // A plausible factory calibration: zero offsets near 0, gains near 1.0 in Q14, small
  // temperature coefficients.
  const std::array<std::int32_t, 24> cal = {
      12,    -7,    3,     -40,   25,    -18,    // ZERO_*
      16384, 16402, 16371, 16390, 16377, 16395,  // GAIN_*
      5,     -3,    2,     -11,   9,     4,      // TCZERO_*
      -2,    1,     0,     3,     -1,    2,      // TCGAIN_*
  };
  settings_.calibration = cal;
  PowerOnSettings();
}

void SimulatedSensor::PowerOnSettings() {
  settings_.interleave = I100;
  settings_.filter = F0;
  settings_.gain = G1;
}

// Does not run Advance, so records due but not yet made are never produced. The calibration,
// model, steps, armed faults and the history in `sent_` and `emissions_` all survive; only the
// three power-on settings, the stream and the line state start afresh.
void SimulatedSensor::Replug() {
  unplugged_ = false;
  streaming_ = false;
  PowerOnSettings();
  // What was on the line when the power went is gone with it.
  wire_.clear();
  line_free_us_ = NowUs();
  silent_until_us_ = 0;
  drop_records_ = 0;
  taken_total_ = 0;
  delivered_total_ = 0;
  packed_total_ = 0;
  transfer_fill_ = 0;
  latency_deadline_us_ = NowUs() + usb_latency_us_;
}

double SimulatedSensor::StepCounts(std::int64_t t_us) const {
  double sum = 0;
  for (const Step& s : steps_) {
    if (t_us <= s.at_us) continue;
    // The rise is linear and stops at 1: a step of 100 counts adds 25 counts 2,500 us after it
    // began and 100 from 10,000 us on.
    const double rise = std::min(1.0, static_cast<double>(t_us - s.at_us) / kStepRiseUs);
    sum += rise * s.counts;
  }
  return sum;
}

void SimulatedSensor::SetModel(const SensorModel& model) {
  if (model.gyro) {
    CheckTransfer(*model.gyro, "gyroscope");
    gyro_inverse_ = Inverse(model.gyro->misalignment, "gyroscope");
  }
  if (model.accel) {
    CheckTransfer(*model.accel, "accelerometer");
    accel_inverse_ = Inverse(model.accel->misalignment, "accelerometer");
  }
  // An empty list is what makes ModelTruth rest with +z up, so poses of an earlier model must not
  // linger here.
  pose_up_.clear();
  if (model.poses) {
    const PoseSchedule& p = *model.poses;
    if (p.poses.empty()) throw std::invalid_argument("a pose schedule needs a pose");
    if (!(p.hold_s >= 0 && p.move_s >= 0)) {
      throw std::invalid_argument("a pose schedule's times may not be negative");
    }
    if (!model.accel) {
      throw std::invalid_argument("a pose schedule needs the accelerometer's transfer");
    }
    // The tilts from numbers of their own, so the noise is the same with or without them.
    std::mt19937_64 tilt_rng(seed_ ^ 0x74696c74ULL);
    std::uniform_real_distribution<double> azimuth(0, 2 * std::numbers::pi);
    const double tilt = p.tilt_deg * std::numbers::pi / 180;
    for (const Pose pose : p.poses) {
      const Vector3 axis = Up(pose);
      // The two vectors span the plane square to the axis, so `off` is a unit vector pointing
      // `phi` round it. Mixing axis and `off` by the cosine and sine of the tilt leans the pose by
      // exactly that angle, and a tilt of 0 gives the axis itself.
      const Vector3 p1 = Perpendicular(axis), p2 = Cross(axis, p1);
      const double phi = azimuth(tilt_rng);
      const Vector3 off = {p1[0] * std::cos(phi) + p2[0] * std::sin(phi),
                           p1[1] * std::cos(phi) + p2[1] * std::sin(phi),
                           p1[2] * std::cos(phi) + p2[2] * std::sin(phi)};
      pose_up_.push_back(Normalised({axis[0] * std::cos(tilt) + off[0] * std::sin(tilt),
                                     axis[1] * std::cos(tilt) + off[1] * std::sin(tilt),
                                     axis[2] * std::cos(tilt) + off[2] * std::sin(tilt)}));
    }
  }
  model_ = model;
  modelled_ = true;
  model_start_us_ = NowUs();
  std::normal_distribution<double> g(0.0, 1.0);
  for (std::size_t a = 0; a < 6; ++a) {
    walk_[a] = 0;
    // Each process starts from its own steady spread, so the record has no settling at its start.
    const double deviation =
        model.noise[a].bias_instability * kFlickerFloorPerB / kFlickerFloorPerDeviation;
    flicker_[a].clear();
    if (deviation > 0) {
      for (std::size_t j = 0; j < std::size(kFlickerTimesS); ++j) {
        flicker_[a].push_back(deviation * g(noise_rng_));
      }
    }
  }
}

// Must run once for each record made, because the random walk and the flicker states move on by
// one record period per call. Terms set to 0 draw no random numbers, so switching one on changes
// the numbers the others get. White noise grows with the record rate: a density of 0.1 at a period
// of 0.01 s gives a deviation of 0.1 / 0.1 = 1 count.
std::array<double, 6> SimulatedSensor::ModelNoise() {
  const double period_s = static_cast<double>(RecordPeriodNs()) * 1e-9;
  std::normal_distribution<double> g(0.0, 1.0);
  std::array<double, 6> out{};
  for (std::size_t a = 0; a < 6; ++a) {
    const AxisNoise& n = model_.noise[a];
    double v = 0;
    if (n.white_density > 0) v += n.white_density / std::sqrt(period_s) * g(noise_rng_);
    if (n.rate_random_walk > 0) {
      walk_[a] += n.rate_random_walk * std::sqrt(period_s) * g(noise_rng_);
      v += walk_[a];
    }
    if (!flicker_[a].empty()) {
      const double deviation = n.bias_instability * kFlickerFloorPerB / kFlickerFloorPerDeviation;
      for (std::size_t j = 0; j < flicker_[a].size(); ++j) {
        // The old state keeps the share `phi` and the fresh noise is scaled by sqrt(1 - phi^2), so
        // the variance stays at deviation^2 whatever the period. A rate change therefore does not
        // alter the size of the flicker.
        const double phi = std::exp(-period_s / kFlickerTimesS[j]);
        flicker_[a][j] =
            phi * flicker_[a][j] + std::sqrt(1 - phi * phi) * deviation * g(noise_rng_);
        v += flicker_[a][j];
      }
    }
    out[a] = v;
  }
  return out;
}

SimulatedSensor::Truth SimulatedSensor::ModelTruth(double t_s) const {
  const double g = model_.gravity;
  if (pose_up_.empty()) return {{0, 0, 0}, {0, 0, g}};
  const PoseSchedule& p = *model_.poses;
  const double step = p.hold_s + p.move_s;
  // SetModel does not run Advance, so a record due before it can be made afterwards with a
  // negative time; the max keeps such a record in the first pose. The test of `step` avoids
  // dividing by zero when both times are 0.
  const double k = step > 0 ? std::floor(std::max(t_s, 0.0) / step) : 0;
  const std::size_t i = static_cast<std::size_t>(std::min(k, double(pose_up_.size() - 1)));
  const double into = t_s - static_cast<double>(i) * step;
  if (i + 1 >= pose_up_.size() || into < p.hold_s || !(p.move_s > 0)) {
    return {{0, 0, 0}, Scaled(pose_up_[i], g)};
  }
  // Turning from pose i to pose i + 1 about the axis square to both, at a steady rate: the up
  // direction, seen from the sensor, turns about that axis, so the sensor turns the other way.
  const Vector3& from = pose_up_[i];
  const Vector3& to = pose_up_[i + 1];
  const Vector3 c = Cross(from, to);
  // The atan2 form stays accurate for nearly equal and nearly opposite poses, where an arc cosine
  // would lose digits.
  const double angle = std::atan2(std::sqrt(Dot(c, c)), Dot(from, to));
  if (angle < 1e-12) return {{0, 0, 0}, Scaled(from, g)};
  // Opposite poses have no cross product to give an axis, so one square to the first is used. With
  // the default times and no tilt, z up to z down turns by pi in 3 s: at 31 s the turn is 1 s old
  // and has covered pi / 3.
  const Vector3 axis = Dot(c, c) > 1e-18 ? Normalised(c) : Perpendicular(from);
  const double rate = angle / p.move_s;
  return {Scaled(axis, -rate), Scaled(Turned(from, axis, rate * (into - p.hold_s)), g)};
}

// Read afresh for each record, since settings() lets a caller change the rate directly, even to a
// value outside the table. The skew divides the period: a nominal 10,000 us at +100 ppm becomes
// 9,999,000 ns.
std::int64_t SimulatedSensor::RecordPeriodNs() const {
  const int i = settings_.interleave;
  const std::int64_t nominal_us =
      i >= 0 && i < static_cast<int>(protocol::kRecordPeriodUs.size())
          ? protocol::kRecordPeriodUs[static_cast<std::size_t>(i)]
          : protocol::kRecordPeriodUs[I100];  // a rate outside the enumeration: the default
  return std::llround(static_cast<double>(nominal_us) * 1000.0 / (1.0 + skew_ppm_ * 1e-6));
}

void SimulatedSensor::SetUsbDelivery(std::int64_t latency_us, std::uint32_t transfer_bytes) {
  // Records and packets up to now are settled under the old delivery settings before the new ones
  // take over.
  Advance();
  Deliver();
  // What is off the line by now counts as handed over; the timer starts now.
  delivered_total_ = packed_total_ = taken_total_ + LineBytes(NowUs());
  transfer_fill_ = 0;
  usb_latency_us_ = latency_us;
  usb_transfer_bytes_ = std::max<std::uint32_t>(transfer_bytes, kUsbPacketBytes);
  latency_deadline_us_ = NowUs() + latency_us;
}

// The count says how long a fault lasts: above 0 it is used up call by call, below 0 it stays, and
// 0 means none. An unplugged sensor answers before the count is looked at, so armed faults wait
// for the replug, while a Close still meets its own.
link::Status SimulatedSensor::Fault(Op op) {
  if (unplugged_ && op != Op::Close) return link::status::kIoError;
  const auto i = static_cast<std::size_t>(op);
  if (fault_count_[i] == 0) return link::status::kOk;
  if (fault_count_[i] > 0) --fault_count_[i];
  return fault_status_[i];
}

void SimulatedSensor::FailNext(Op op, link::Status status, int count) {
  const auto i = static_cast<std::size_t>(op);
  fault_status_[i] = status;
  fault_count_[i] = count;
}

void SimulatedSensor::ShortWrite(std::uint32_t accepted, int count) {
  short_write_bytes_ = accepted;
  short_write_count_ = count;
}

std::uint32_t SimulatedSensor::Receive(std::string_view bytes) {
  // Records due before the command must be made under the settings and stream state they were due
  // in.
  Advance();
  auto accepted = static_cast<std::uint32_t>(bytes.size());
  if (short_write_count_ != 0) {
    if (short_write_count_ > 0) --short_write_count_;
    accepted = std::min(accepted, short_write_bytes_);
  }
  const std::string_view taken = bytes.substr(0, accepted);
  // Each write counts as one whole command, and only the accepted bytes are logged and answered. A
  // setting command cut to its first character by ShortWrite is therefore answered with
  // kBadSetting.
  commands_.emplace_back(taken);
  if (!taken.empty()) Answer(taken);
  return accepted;
}

void SimulatedSensor::Answer(std::string_view c) {
  const std::int64_t now = NowUs();
  if (const protocol::Setting* setting = protocol::SettingOf(c.front())) {
    const int max = setting->max();
    if (c.size() != 2 || c[1] < '0' || c[1] > '0' + max) {
      InjectErrorRecord(kBadSetting);
      return;
    }
    const int d = c[1] - '0';
    if (setting == &protocol::kGain) {
      settings_.gain = d;
    } else if (setting == &protocol::kFilter) {
      settings_.filter = d;
    } else {
      Advance();  // records due at the old rate keep their times
      settings_.interleave = static_cast<std::int16_t>(d);
    }
    return;
  }
  switch (c.front()) {
    case protocol::kRequestSettings:
      if (!ignore_settings_request_) {
        const auto rec = records::EncodeSettings(settings_);
        Emit(now + kAnswerDelayUs, {rec.data(), rec.size()}, false);
      }
      return;
    case protocol::kStartStream:
      // A start while already streaming changes nothing, so the schedule is not shifted. Otherwise
      // the first record falls one full period after the command, not at once.
      if (!streaming_) {
        streaming_ = true;
        next_record_ns_ = now * 1000 + RecordPeriodNs();
      }
      return;
    case protocol::kStopStream:
      streaming_ = false;
      return;
    case protocol::kParametersP:
    case protocol::kParametersN:
      // Only the number of separators is checked; the values are not stored, and a well-formed
      // command gets no answer.
      if (std::count(c.begin(), c.end(), protocol::kParameterSeparator) !=
          protocol::kParameterSeparators) {
        InjectErrorRecord(kBadParameterCount);
      }
      return;
    case protocol::kParametersZ:
      return;
    default:
      InjectErrorRecord(kUnknownCommand);
      return;
  }
}

// Draws random numbers and moves the model's noise on, so each call must stand for one record. The
// transfers take part only when the model is still or has poses; a model with neither keeps the
// sway and adds its noise to it. `seq` matters only for tagging.
records::Sample SimulatedSensor::MakeSample(std::uint64_t seq, std::int64_t t_us) {
  const double t = static_cast<double>(t_us) / 1e6;
  const double two_pi = 2 * std::numbers::pi;
  std::normal_distribution<double> noise(0.0, 4.0);
  // Slow rotation about all three axes; gravity (4096 counts) seen through a gentle tilt; a
  // temperature in hundredths of a degree that warms towards a plateau.
  const double tilt = 0.3 * std::sin(two_pi * 0.05 * t);
  const double roll = 0.1 * std::sin(two_pi * 0.031 * t + 0.7);
  const double gain = 1 << std::clamp<std::int32_t>(settings_.gain, 0, 4);
  records::Sample s{};
  if (modelled_ && (model_.still || model_.poses)) {
    const std::array<double, 6> n = ModelNoise();
    Vector3 gyro{0, 0, 0};
    Vector3 accel = model_.gravity_counts;
    if (model_.gyro || model_.accel) {
      const Truth truth = ModelTruth(static_cast<double>(t_us - model_start_us_) / 1e6);
      if (model_.gyro) gyro = ToCounts(*model_.gyro, gyro_inverse_, truth.rate);
      if (model_.accel) accel = ToCounts(*model_.accel, accel_inverse_, truth.push);
    }
    s.gyro_x = Clamp16(gyro[0] + n[0]);
    s.gyro_y = Clamp16(gyro[1] + n[1]);
    s.gyro_z = Clamp16(gyro[2] + n[2]);
    s.accel_x = Clamp16(accel[0] + n[3]);
    s.accel_y = Clamp16(accel[1] + n[4]);
    s.accel_z = Clamp16(accel[2] + n[5]);
    s.temp = Clamp16(2500 + 300 * (1 - std::exp(-t / 600)));
  } else {
    s.gyro_x = Clamp16(gain * 300 * std::sin(two_pi * 0.2 * t) + noise(rng_));
    s.gyro_y = Clamp16(gain * 200 * std::sin(two_pi * 0.13 * t + 1) + noise(rng_));
    s.gyro_z = Clamp16(gain * 100 * std::cos(two_pi * 0.07 * t) + noise(rng_));
    s.accel_x = Clamp16(4096 * std::sin(tilt) + noise(rng_));
    s.accel_y = Clamp16(4096 * std::sin(roll) + noise(rng_));
    s.accel_z = Clamp16(4096 * std::cos(tilt) * std::cos(roll) + noise(rng_));
    s.temp = Clamp16(2500 + 300 * (1 - std::exp(-t / 600)) + noise(rng_) / 4);
    if (modelled_) {
      // The model's noise on top of the sway's, each rounded once as the sensor rounds.
      const std::array<double, 6> n = ModelNoise();
      std::int32_t* axes[] = {&s.gyro_x, &s.gyro_y, &s.gyro_z, &s.accel_x, &s.accel_y, &s.accel_z};
      for (std::size_t a = 0; a < 6; ++a) *axes[a] = Clamp16(*axes[a] + n[a]);
    }
  }
  if (!steps_.empty()) {
    const double step = StepCounts(t_us);
    std::int32_t* axes[] = {&s.gyro_x, &s.gyro_y, &s.gyro_z, &s.accel_x, &s.accel_y, &s.accel_z};
    for (std::int32_t* a : axes) *a = Clamp16(*a + step);
  }
  // Comes last so that noise, steps and clamping cannot disturb the counter. Record 70000 gives
  // 4464 in gyro_x and 1 in gyro_y; a low half above 32767 reads as negative, so a reader has to
  // mask it to 16 bits.
  if (tagging_) {
    s.gyro_x = static_cast<std::int16_t>(seq & 0xFFFF);
    s.gyro_y = static_cast<std::int16_t>((seq >> 16) & 0xFFFF);
  }
  return s;
}

void SimulatedSensor::Advance() {
  const std::int64_t now_ns = NowUs() * 1000;
  while (streaming_ && next_record_ns_ <= now_ns) {
    // The record goes on the line at the first whole microsecond of its sample time.
    const std::int64_t at_us = (next_record_ns_ + 999) / 1000;
    // A silent record is not sampled and does not enter `sent_`, but its slot and its time still
    // pass below, so the gap shows in the slot numbers.
    if (at_us >= silent_until_us_) {
      const records::Sample s = MakeSample(sent_.size(), at_us);
      bool lost = queue_limit_ != 0 && Unread() >= queue_limit_;
      if (drop_records_ > 0) {
        --drop_records_;
        lost = true;
      }
      // Lost records are logged as well, so `sent_` and `emissions_` keep matching indices and the
      // sequence number shows the gap. They take no time on the line.
      sent_.push_back(s);
      emissions_.push_back({next_record_ns_, next_slot_, lost});
      if (!lost) {
        const auto rec = records::EncodeData(s);
        Emit(at_us, {rec.data(), rec.size()}, false);
      }
    }
    next_record_ns_ += RecordPeriodNs();
    ++next_slot_;
  }
}

// Paced chunks queue behind one another through `line_free_us_`: if 50 bytes start at 0, a chunk
// emitted at 400 us starts at 1,000 us. An instant chunk leaves that time untouched and does not
// delay later ones.
void SimulatedSensor::Emit(std::int64_t at_us, std::string_view bytes, bool instant) {
  Chunk c;
  if (instant) {
    // All bytes count as arrived at `at_us`: the first byte's arrival time is shifted back so
    // the last one lands then.
    c.start_us = at_us - kByteTimeUs * static_cast<std::int64_t>(bytes.size());
  } else {
    c.start_us = std::max(at_us, line_free_us_);
    line_free_us_ = c.start_us + kByteTimeUs * static_cast<std::int64_t>(bytes.size());
  }
  c.bytes.assign(bytes);
  wire_.push_back(std::move(c));
}

// Both act from now on: records already due are produced first.
void SimulatedSensor::Silence(std::int64_t duration_us) {
  Advance();
  silent_until_us_ = NowUs() + duration_us;
}

void SimulatedSensor::DropRecords(int count) {
  Advance();
  drop_records_ += count;
}

void SimulatedSensor::Inject(std::string_view bytes, bool instant) {
  Advance();
  Emit(NowUs(), bytes, instant);
}

void SimulatedSensor::InjectErrorRecord(std::int32_t code, bool instant) {
  const auto rec = records::EncodeError(code);
  Inject({rec.data(), rec.size()}, instant);
}

void SimulatedSensor::InjectSettingsRecord(bool instant) {
  const auto rec = records::EncodeSettings(settings_);
  Inject({rec.data(), rec.size()}, instant);
}

// Works whether or not the sensor is streaming, and neither the queue limit nor DropRecords
// applies. All its records share one time and the slot number of the next scheduled record,
// because `next_slot_` is not moved.
void SimulatedSensor::Burst(int count) {
  Advance();
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    const records::Sample s = MakeSample(sent_.size(), NowUs());
    sent_.push_back(s);
    emissions_.push_back({NowUs() * 1000, next_slot_, false});
    const auto rec = records::EncodeData(s);
    bytes.append(rec.data(), rec.size());
  }
  Emit(NowUs(), bytes, true);
}

// Counts whole bytes only: a chunk of 10 begun 100 us ago has 5 off the line, and with 2 of them
// taken it adds 3. The walk stops at the first unfinished chunk because later bytes cannot
// overtake it. The inner min keeps the unsigned subtraction from wrapping when `t_us` lies before
// the arrival of bytes already taken.
std::uint64_t SimulatedSensor::LineBytes(std::int64_t t_us) const {
  std::uint64_t total = 0;
  for (const Chunk& c : wire_) {
    const std::int64_t elapsed = t_us - c.start_us;
    const auto arrived = static_cast<std::size_t>(std::clamp<std::int64_t>(
        elapsed / kByteTimeUs, 0, static_cast<std::int64_t>(c.bytes.size())));
    total += arrived - std::min(arrived, c.taken);
    if (arrived < c.bytes.size()) break;
  }
  return total;
}

std::int64_t SimulatedSensor::LineTimeOfByte(std::uint64_t count) const {
  // Bytes leave the line in order: one that arrived "instantly" behind a chunk still on the line
  // waits for that chunk's last byte.
  std::uint64_t before = taken_total_;
  std::int64_t previous_end = std::numeric_limits<std::int64_t>::min();
  for (const Chunk& c : wire_) {
    // Only the front chunk can be partly taken. With 12 bytes taken in all and 4 of them from this
    // chunk, it began after byte 8, so byte 10 is its second and arrives 40 us after its start.
    const std::uint64_t first = before - c.taken;  // the chunk's first byte, counted since purge
    const std::uint64_t size = c.bytes.size();
    if (count <= first + size) {
      return std::max(previous_end,
                      c.start_us + kByteTimeUs * static_cast<std::int64_t>(count - first));
    }
    previous_end =
        std::max(previous_end, c.start_us + kByteTimeUs * static_cast<std::int64_t>(size));
    before = first + size;
  }
  // Too few bytes are queued to reach `count`; in Deliver this leaves the latency timer to act
  // first.
  return std::numeric_limits<std::int64_t>::max();
}

// Includes bytes still on their way, unlike LineBytes, so the queue limit counts a record from the
// moment it is emitted.
std::uint64_t SimulatedSensor::Unread() const {
  std::uint64_t total = 0;
  for (const Chunk& c : wire_) total += c.bytes.size() - c.taken;
  return total;
}

// Runs the USB chip and the host's driver up to now.
void SimulatedSensor::Deliver() {
  if (usb_latency_us_ <= 0) return;
  const std::uint64_t transfer_data =
      usb_transfer_bytes_ / kUsbPacketBytes * (kUsbPacketBytes - kUsbStatusBytes);
  const std::int64_t now = NowUs();
  for (;;) {
    const std::uint64_t full = packed_total_ + (kUsbPacketBytes - kUsbStatusBytes);
    const std::int64_t full_at = LineTimeOfByte(full);
    const std::int64_t at = std::min(full_at, latency_deadline_us_);
    if (at > now) return;
    if (full_at <= latency_deadline_us_) {
      packed_total_ = full;
      transfer_fill_ += kUsbPacketBytes - kUsbStatusBytes;
      if (transfer_fill_ >= transfer_data) {
        delivered_total_ = packed_total_;
        transfer_fill_ = 0;
      }
    } else {
      packed_total_ = std::max(packed_total_, taken_total_ + LineBytes(at));
      delivered_total_ = packed_total_;
      transfer_fill_ = 0;
    }
    // Restarts from the time of the event, not from now, so the outcome does not depend on how
    // often the host polls.
    latency_deadline_us_ = at + usb_latency_us_;
  }
}

// Changes nothing and brings nothing up to date: callers run Advance and Deliver before it.
std::uint32_t SimulatedSensor::ArrivedBytes() const {
  const std::uint64_t n =
      usb_latency_us_ > 0 ? delivered_total_ - taken_total_ : LineBytes(NowUs());
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

std::uint32_t SimulatedSensor::Available() {
  Advance();
  Deliver();
  const std::uint32_t n = ArrivedBytes();
  return report_limit_ != 0 ? std::min(n, report_limit_) : n;
}

// The report limit does not apply here: with 100 bytes arrived and a limit of 10, Available says
// 10 but a Take of 50 yields 50.
std::uint32_t SimulatedSensor::Take(char* out, std::uint32_t n) {
  Advance();
  Deliver();
  std::uint32_t want = std::min(n, ArrivedBytes());
  std::uint32_t done = 0;
  while (want > 0 && !wire_.empty()) {
    Chunk& c = wire_.front();
    const std::size_t k = std::min<std::size_t>(want, c.bytes.size() - c.taken);
    std::copy_n(c.bytes.data() + c.taken, k, out + done);
    c.taken += k;
    taken_total_ += k;
    done += static_cast<std::uint32_t>(k);
    want -= static_cast<std::uint32_t>(k);
    if (c.taken == c.bytes.size()) wire_.pop_front();
  }
  return done;
}

void SimulatedSensor::PurgeBuffers() {
  // Makes the due records now so that they are thrown away with the rest instead of turning up
  // after the purge. They stay in `sent_` and are not marked as lost, and the stream goes on.
  Advance();
  Deliver();
  wire_.clear();
  line_free_us_ = NowUs();
  taken_total_ = 0;
  delivered_total_ = 0;
  packed_total_ = 0;
  transfer_fill_ = 0;
}

}  // namespace gyrovane::sim
