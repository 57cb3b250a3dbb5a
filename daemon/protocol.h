// The daemon's protocol (PROTOCOL.md): JSON objects, one a line, each with a `class` naming what
// it is. Requests are read here into typed values, every fault in one with a line that says what
// is wrong, and the daemon's objects are written here; nothing else in the daemon knows JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/capture_file.h"
#include "profile/sensor_profile.h"
#include "remote/wire.h"
#include "sensor/runner.h"
#include "sensor/stamper.h"

namespace gyrovane::daemon {

// The facts the daemon shares with its clients (remote/wire.h).
using remote::kMaxRequestBytes;
using remote::kProtoMajor;
using remote::kProtoMinor;
using remote::Seconds;
// The most serial numbers one WATCH may name, and the widest decimation.
inline constexpr std::size_t kMaxWatchSerials = 64;
inline constexpr std::uint32_t kMaxEvery = 1'000'000;

// --- Requests ---

struct VersionRequest {};
struct DevicesRequest {};
// Start (or widen) watching, or stop: `serials` empty means every sensor.
struct WatchRequest {
  bool enable = true;
  std::vector<std::string> serials;
  std::uint32_t every = 1;  // every sample, or each whose number is a multiple of this
  // The link's traffic from the sensor's next open, in place of the samples.
  bool raw = false;
};
// New settings for one sensor; `serial` empty: the only sensor the daemon owns.
struct SetRequest {
  std::string serial;
  std::optional<std::int32_t> gain, filter, rate;
};
struct ParamsRequest {
  std::string serial;
  std::string text;
};
// The sensor's stream ended and started again as a new session.
struct RestartRequest {
  std::string serial;
};

using Request = std::variant<VersionRequest, DevicesRequest, WatchRequest, SetRequest,
                             ParamsRequest, RestartRequest>;

struct ParsedRequest {
  std::optional<Request> request;  // absent: `error` says why
  std::string error;
  // The request's class as sent, where it could be read, and its `id` member as JSON text
  // (empty when it had none): both go back in the answer, so a client can match them up.
  std::string request_class;
  std::string id;
};

// One request line, without its newline. Never throws.
ParsedRequest ParseRequest(std::string_view line);

// --- The daemon's objects, each a whole line ending in '\n' ---

std::string VersionLine(std::string_view release, std::int64_t utc_offset_us);

struct DeviceState {
  std::string serial;
  std::string state;  // "opening", "streaming", "lost", "failed", "closed"
  std::string description;
  bool simulated = false;
  std::uint64_t session = 0;  // the running stream's number, from 1; 0 before the first
  std::optional<sensor::SensorInfo> info;  // settings and calibration, once read
  std::string message;                     // why it is lost or failed
  // The sensor profile whose physical values its samples carry; none: counts alone.
  std::shared_ptr<const profile::Profile> profile;
};
std::string DevicesLine(const std::vector<DeviceState>& devices, std::string_view id);

std::string WatchLine(const WatchRequest& watch, const std::vector<std::string>& watching,
                      std::string_view id);

// A sensor's settings, after a change (`change`: "settings", "parameters") or when a watch
// begins ("watch"). `parameters` is the string uploaded, for a change of parameters.
std::string SettingsLine(const sensor::SensorInfo& info, std::string_view change,
                         std::string_view parameters, std::string_view id);

// Rows of samples whose numbers are multiples of `every`; empty when there are none. With a
// sensor profile, each row's physical values too, in `physical` beside `rows`.
std::string SamplesLine(std::string_view serial, std::uint64_t session,
                        const std::vector<sensor::StampedSample>& samples, std::uint32_t every,
                        const profile::Profile* profile = nullptr);
// How many rows `every` keeps of `samples`.
std::size_t RowsKept(const std::vector<sensor::StampedSample>& samples, std::uint32_t every);

// The link's traffic: each entry [time, event, ...] as PROTOCOL.md says.
std::string RawLine(std::string_view serial, const std::vector<capture::CaptureEvent>& entries);

std::string MissedLine(std::string_view serial, std::uint64_t samples);
std::string GapLine(std::string_view serial, std::uint64_t session, const sensor::Gap& gap);
// The seam in front of a stream that follows an earlier one of the same sensor (opened again
// after a loss, restarted for parameters): the new stream's first sample `gap.before` at
// `gap.time_us`, `gap.missing` periods' worth of samples between, and the last sample the
// earlier stream gave.
struct LastSample {
  std::uint64_t session = 0;
  std::uint64_t number = 0;
  std::int64_t time_us = 0;
};
std::string RestartGapLine(std::string_view serial, std::uint64_t session, const sensor::Gap& gap,
                           const LastSample& previous);
// A stream's start: its time on the daemon's clock and in UTC.
std::string StreamStartLine(std::string_view serial, std::uint64_t session, std::int64_t start_us,
                            std::optional<std::int64_t> utc_us);
// A stream's end: "stopped", "restarted", "lost", "overflow", "shutdown", with words.
std::string StreamEndLine(std::string_view serial, std::uint64_t session, std::string_view reason,
                          std::string_view message);
// Something about a sensor as a whole: "lost", "back", "notice", "removed", with words.
std::string SensorLine(std::string_view serial, std::string_view event, std::string_view message);
std::string ErrorLine(std::string_view message, std::string_view request_class = {},
                      std::string_view id = {}, std::string_view kind = {});

}  // namespace gyrovane::daemon
