/*
 * Turns fault text into SimFault values and carries them out on one simulated sensor.
 * ParseSimFault and SimFaultHelp both read the kKinds table, so what is accepted and what is
 * listed agree. SimFaultSchedule then splits a run's faults three ways: NoAnswer acts in the
 * constructor, steps are placed on the sensor's time line, and the rest wait in faults_ until
 * BeforeTick finds them due. Due times count from start_us_, so BeforeTick does nothing until
 * MarkStart or MarkStream has set it.
 */
#include "sim/sim_faults.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "sensor/words.h"
#include "timing/durations.h"

namespace gyrovane::sim {

namespace {

struct KindInfo {
  SimFaultKind kind;
  std::string_view name;
  std::int32_t default_arg;  // -1: takes no :N
  bool timed;
  std::string_view help;
};

// The size must match the rows: a missing row would leave a zeroed entry whose empty name matches
// empty text.
constexpr std::array<KindInfo, 9> kKinds = {{
    {SimFaultKind::Unplug, "unplug", -1, true, "the cable is pulled: every link call fails"},
    {SimFaultKind::Replug, "replug", -1, true,
     "the cable goes back in: the sensor powers up idle, at its power-on settings"},
    {SimFaultKind::Silence, "silence", -1, true,
     "the sensor stops sending records (the stream stays on)"},
    {SimFaultKind::Error, "error", 5, true, "the sensor sends its error record with code N (5)"},
    {SimFaultKind::Stray, "stray", 7, true, "N bytes of line noise that begin no record (7)"},
    {SimFaultKind::Burst, "burst", 200, true,
     "N records arrive at once, as after a stalled host (200)"},
    {SimFaultKind::Drop, "drop", 10, true,
     "the next N records are lost on the line, and the stream goes on (10)"},
    {SimFaultKind::NoAnswer, "no-answer", -1, false,
     "the sensor never answers the open's settings request"},
    {SimFaultKind::Step, "step", 1000, true,
     "every axis steps up by N counts over 10 ms (1000); all sensors of a daemon at once"},
}};

// Bytes that can never start a record ("H", "S" or "?"), so the pump drops them.
constexpr std::string_view kNoise = "\x01junk\r\n\x7f#~ 0123";

}  // namespace

// Cuts at the first colon, then looks for @ in what is left, so the time must come before N:
// "error@1s:5" gives "error", "1s" and "5". `why` is written only on failure, and must then point
// to a string.
std::optional<SimFault> ParseSimFault(std::string_view text, std::string* why) {
  std::string_view name = text;
  std::string_view time;
  std::string_view arg;
  if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    arg = name.substr(colon + 1);
    name = name.substr(0, colon);
  }
  if (const auto at = name.find('@'); at != std::string_view::npos) {
    time = name.substr(at + 1);
    name = name.substr(0, at);
  }
  for (const KindInfo& k : kKinds) {
    if (name != k.name) continue;
    SimFault f{k.kind, 0, k.default_arg};
    // Looking for the @ itself sends "unplug@" to the duration parser; going by the empty time
    // alone would take it as no time given.
    if (!time.empty() || text.find('@') != std::string_view::npos) {
      const auto us = k.timed ? timing::ParseDurationUs(time) : std::nullopt;
      if (!us) {
        *why = k.timed ? fmt::format(
                             "'{}': the time after @ must be a duration such as 2s or 500ms", text)
                       : fmt::format("'{}': {} takes no time", text, k.name);
        return std::nullopt;
      }
      f.at_us = *us;
    }
    if (!arg.empty() || text.find(':') != std::string_view::npos) {
      int n = 0;
      const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
      // The end check refuses trailing text such as "5x", and an empty N ("error:") fails in
      // from_chars.
      if (k.default_arg < 0 || ec != std::errc() || end != arg.data() + arg.size() || n < 0 ||
          n > 9999) {
        *why = k.default_arg < 0 ? fmt::format("'{}': {} takes no :N", text, k.name)
                                 : fmt::format("'{}': N must be a number from 0 to 9999", text);
        return std::nullopt;
      }
      f.arg = n;
    }
    return f;
  }
  std::string names;
  for (const KindInfo& k : kKinds) names += fmt::format("{}{}", names.empty() ? "" : ", ", k.name);
  *why = fmt::format("'{}' is not a simulated fault (one of: {})", text, names);
  return std::nullopt;
}

std::string SimFaultHelp() {
  std::string out;
  for (const KindInfo& k : kKinds) {
    std::string form(k.name);
    if (k.timed) form += "@T";
    if (k.default_arg >= 0) form += ":N";
    out += fmt::format("{}  {:<14} {}", out.empty() ? "" : "\n", form, k.help);
  }
  return out;
}

void ApplySimFault(const SimFault& fault, sim::SimulatedSensor& sensor) {
  switch (fault.kind) {
    case SimFaultKind::Unplug:
      sensor.Unplug();
      break;
    case SimFaultKind::Replug:
      sensor.Replug();
      break;
    case SimFaultKind::Step:
      sensor.StepAt(sensor.NowUs(), fault.arg);
      break;
    case SimFaultKind::Silence:
      // Endless in practice; a quarter of the largest value leaves room to add a clock reading
      // without overflow.
      sensor.Silence(std::numeric_limits<std::int64_t>::max() / 4);
      break;
    case SimFaultKind::Error:
      sensor.InjectErrorRecord(fault.arg);
      break;
    case SimFaultKind::Stray: {
      std::string bytes;
      for (std::int32_t i = 0; i < fault.arg; ++i) {
        // The noise repeats from its beginning when N is longer than it.
        bytes.push_back(kNoise[static_cast<std::size_t>(i) % kNoise.size()]);
      }
      sensor.Inject(bytes);
      break;
    }
    case SimFaultKind::Burst:
      sensor.Burst(fault.arg);
      break;
    case SimFaultKind::Drop:
      sensor.DropRecords(fault.arg);
      break;
    case SimFaultKind::NoAnswer:
      sensor.IgnoreSettingsRequest(true);
      break;
  }
}

SimFaultSchedule::SimFaultSchedule(std::vector<SimFault> faults, sim::SimulatedSensor& sensor,
                                   std::optional<std::int64_t> shared_origin_us)
    : faults_(std::move(faults)), sensor_(sensor), shared_(shared_origin_us.has_value()) {
  // The predicate does the work as it sorts: true takes the fault out of faults_, so BeforeTick
  // never meets a step or a NoAnswer.
  std::erase_if(faults_, [&](const SimFault& f) {
    if (f.kind == SimFaultKind::Step) {
      steps_.push_back(f);
      return true;
    }
    if (f.kind != SimFaultKind::NoAnswer) return false;
    ApplySimFault(f, sensor_);
    return true;
  });
  if (shared_) PlaceSteps(*shared_origin_us);
}

void SimFaultSchedule::PlaceSteps(std::int64_t origin_us) {
  if (steps_.empty()) return;
  // Clearing first lets MarkStream move steps that MarkStart placed: step@5s with the open at 10 s
  // is due at 15 s, and at 17 s once the stream starts at 12 s.
  sensor_.ClearSteps();
  for (const SimFault& f : steps_) sensor_.StepAt(origin_us + f.at_us, f.arg);
}

void SimFaultSchedule::MarkStart(std::int64_t now_us) {
  // A negative start_us_ means not started, so the clock's readings must not be negative.
  if (start_us_ >= 0) return;
  start_us_ = now_us;
  if (!shared_) PlaceSteps(start_us_);
}

void SimFaultSchedule::MarkStream(std::int64_t now_us) {
  if (streamed_) return;
  streamed_ = true;
  // Overwrites the open's mark; faults that already acted since the open have left faults_ and do
  // not act again.
  start_us_ = now_us;
  if (!shared_) PlaceSteps(start_us_);
}

void SimFaultSchedule::BeforeTick(std::int64_t now_us) {
  if (start_us_ < 0) return;
  std::erase_if(faults_, [&](const SimFault& f) {
    // With a start at 10 s, unplug@2s stays at 11.9 s and acts at the first call from 12 s on,
    // then is erased so that it acts once.
    if (f.at_us > now_us - start_us_) return false;
    ApplySimFault(f, sensor_);
    return true;
  });
}

}  // namespace gyrovane::sim
