#include "sim/simulated_sensor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "control/protocol.h"

namespace gyrovane::sim {

namespace {
constexpr std::int64_t kAnswerDelayUs = 500;

// Error codes the sensor answers bad commands with.
constexpr std::int32_t kUnknownCommand = 1;
constexpr std::int32_t kBadSetting = 2;
constexpr std::int32_t kBadParameterCount = 3;

std::int32_t Clamp16(double v) {
  return static_cast<std::int32_t>(std::clamp(std::lround(v), -32768L, 32767L));
}
}  // namespace

SimulatedSensor::SimulatedSensor(const Clock& clock, std::string serial, std::uint64_t seed)
    : clock_(clock), serial_(std::move(serial)), rng_(seed) {
  // A plausible factory calibration: zero offsets near 0, gains near 1.0 in Q14, small
  // temperature coefficients.
  const std::array<std::int32_t, 24> cal = {
      12,    -7,    3,     -40,   25,    -18,    // ZERO_*
      16384, 16402, 16371, 16390, 16377, 16395,  // GAIN_*
      5,     -3,    2,     -11,   9,     4,      // TCZERO_*
      -2,    1,     0,     3,     -1,    2,      // TCGAIN_*
  };
  settings_.calibration = cal;
  settings_.interleave = I100;
  settings_.filter = F0;
  settings_.gain = G1;
}

// A rate outside the enumeration streams as the sensor's default does.
int SimulatedSensor::RatePerSecond() const {
  const int rate = protocol::RecordsPerSecond(settings_.interleave);
  return rate != 0 ? rate : protocol::RecordsPerSecond(I100);
}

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
  Advance();
  auto accepted = static_cast<std::uint32_t>(bytes.size());
  if (short_write_count_ != 0) {
    if (short_write_count_ > 0) --short_write_count_;
    accepted = std::min(accepted, short_write_bytes_);
  }
  const std::string_view taken = bytes.substr(0, accepted);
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
      if (!streaming_) {
        streaming_ = true;
        next_record_us_ = now + 1'000'000 / RatePerSecond();
      }
      return;
    case protocol::kStopStream:
      streaming_ = false;
      return;
    case protocol::kParametersP:
    case protocol::kParametersN:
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
  s.gyro_x = Clamp16(gain * 300 * std::sin(two_pi * 0.2 * t) + noise(rng_));
  s.gyro_y = Clamp16(gain * 200 * std::sin(two_pi * 0.13 * t + 1) + noise(rng_));
  s.gyro_z = Clamp16(gain * 100 * std::cos(two_pi * 0.07 * t) + noise(rng_));
  s.accel_x = Clamp16(4096 * std::sin(tilt) + noise(rng_));
  s.accel_y = Clamp16(4096 * std::sin(roll) + noise(rng_));
  s.accel_z = Clamp16(4096 * std::cos(tilt) * std::cos(roll) + noise(rng_));
  s.temp = Clamp16(2500 + 300 * (1 - std::exp(-t / 600)) + noise(rng_) / 4);
  if (tagging_) {
    s.gyro_x = static_cast<std::int16_t>(seq & 0xFFFF);
    s.gyro_y = static_cast<std::int16_t>((seq >> 16) & 0xFFFF);
  }
  return s;
}

void SimulatedSensor::Advance() {
  const std::int64_t now = NowUs();
  while (streaming_ && next_record_us_ <= now) {
    if (next_record_us_ >= silent_until_us_) {
      const records::Sample s = MakeSample(sent_.size(), next_record_us_);
      sent_.push_back(s);
      const auto rec = records::EncodeData(s);
      Emit(next_record_us_, {rec.data(), rec.size()}, false);
    }
    next_record_us_ += 1'000'000 / RatePerSecond();
  }
}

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

void SimulatedSensor::Burst(int count) {
  Advance();
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    const records::Sample s = MakeSample(sent_.size(), NowUs());
    sent_.push_back(s);
    const auto rec = records::EncodeData(s);
    bytes.append(rec.data(), rec.size());
  }
  Emit(NowUs(), bytes, true);
}

std::uint32_t SimulatedSensor::ArrivedBytes() const {
  const std::int64_t now = NowUs();
  std::uint64_t total = 0;
  for (const Chunk& c : wire_) {
    const std::int64_t elapsed = now - c.start_us;
    const auto arrived = static_cast<std::size_t>(std::clamp<std::int64_t>(
        elapsed / kByteTimeUs, 0, static_cast<std::int64_t>(c.bytes.size())));
    total += arrived - std::min(arrived, c.taken);
    if (arrived < c.bytes.size()) break;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
}

std::uint32_t SimulatedSensor::Available() {
  Advance();
  const std::uint32_t n = ArrivedBytes();
  return report_limit_ != 0 ? std::min(n, report_limit_) : n;
}

std::uint32_t SimulatedSensor::Take(char* out, std::uint32_t n) {
  Advance();
  std::uint32_t want = std::min(n, ArrivedBytes());
  std::uint32_t done = 0;
  while (want > 0 && !wire_.empty()) {
    Chunk& c = wire_.front();
    const std::size_t k = std::min<std::size_t>(want, c.bytes.size() - c.taken);
    std::copy_n(c.bytes.data() + c.taken, k, out + done);
    c.taken += k;
    done += static_cast<std::uint32_t>(k);
    want -= static_cast<std::uint32_t>(k);
    if (c.taken == c.bytes.size()) wire_.pop_front();
  }
  return done;
}

void SimulatedSensor::PurgeBuffers() {
  Advance();
  wire_.clear();
  line_free_us_ = NowUs();
}

}  // namespace gyrovane::sim
