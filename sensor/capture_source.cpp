/*
 * Converts stream times to UTC for recorded and replayed sensors, and carries a capture's settings
 * over to a new run. A recording notes one clock reading through its link, and a replay computes
 * its offset from the reading its capture holds. RecordedRequestOf gathers the settings that
 * ApplySettings then gives to a control.
 */
#include "sensor/capture_source.h"

#include "control/gyrovane.h"
#include "control/protocol.h"

namespace gyrovane::sensor {

std::optional<std::int64_t> RecordedSource::UtcOfUs(std::int64_t t_us) {
  if (!utc_offset_us_) {
    const std::int64_t utc = clock().UtcNowUs();
    // Taken once and kept, so later clock changes do not shift the times: UTC 5000000 noted at
    // 2000000 gives an offset of 3000000.
    utc_offset_us_ = utc - link_.NoteUtc(utc);
  }
  return t_us + *utc_offset_us_;
}

// The link refers to the clock and the serial is read from the link, so the members must stay
// declared in this order.
ReplaySource::ReplaySource(std::unique_ptr<capture::CaptureReader> reader, std::string name,
                           bool realtime)
    : clock_(realtime ? static_cast<std::unique_ptr<Clock>>(std::make_unique<SteadyClock>())
                      : std::make_unique<VirtualClock>()),
      link_(std::move(reader), *clock_),
      name_(std::move(name)),
      serial_(link_.Serial()) {}

std::string ReplaySource::description() const {
  const std::string& what = link_.source();
  return "replay of " + name_ + (what.empty() ? "" : ", " + what);
}

std::optional<std::int64_t> ReplaySource::UtcOfUs(std::int64_t t_us) {
  const auto reading = link_.UtcReading();
  if (!reading) return std::nullopt;
  return t_us + (reading->second - reading->first);
}

RecordedRequest RecordedRequestOf(const capture::ReplayLink& link) {
  RecordedRequest out;
  for (const std::string& command : link.SettingCommands()) {
    const protocol::Setting* setting = protocol::SettingOf(command[0]);
    // The setting's value is one digit, '3' giving 3; a later command for the same setting
    // replaces it.
    const std::int32_t value = command[1] - '0';
    if (setting == &protocol::kGain) out.gain = value;
    if (setting == &protocol::kFilter) out.filter = value;
    if (setting == &protocol::kRate) out.rate = value;
  }
  out.stop_count = link.StopCount();
  return out;
}

void ApplySettings(Gyrovane& control, const RecordedRequest& request) {
  if (request.gain) control.setINSGain(*request.gain);
  if (request.filter) control.setINSFilter(*request.filter);
  if (request.rate) control.setINSInterleave(*request.rate);
}

}  // namespace gyrovane::sensor
