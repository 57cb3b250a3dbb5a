// The sensor's messages in an MCAP file (mcap/MCAP_LAYOUT.md): the topics, the JSON Schemas,
// and each message's JSON, written and read back. One sample a message on /gyrovane/SERIAL/imu;
// gaps, settings changes and errors on /gyrovane/SERIAL/events; the file's metadata in a
// Metadata record named "gyrovane".
//
// A sample's JSON carries the same facts as a CSV row, under the CSV's column names, so a file
// converts to CSV and back without losing a digit:
//   {"sample":1,"time_s":0.001420,"arrival_s":0.010000,"GYROX":3,"GYROY":169,"GYROZ":103,
//    "ACCELX":4,"ACCELY":261,"ACCELZ":4087,"TEMP":2502}
// An event's is one of
//   {"gap":{"before_sample":2005,"missing":30}}
//   {"settings":{"gain":"G8","filter":"F0","rate":"I500"}}
//   {"error":{"number":11,"words":"the sensor stopped sending for one second"}}
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/protocol.h"
#include "control/records.h"

namespace gyrovane::mcap {

std::string ImuTopic(std::string_view serial);     // "/gyrovane/SIM00001/imu"
std::string EventsTopic(std::string_view serial);  // "/gyrovane/SIM00001/events"

inline constexpr std::string_view kSchemaEncoding = "jsonschema";
inline constexpr std::string_view kMessageEncoding = "json";
inline constexpr std::string_view kSampleSchemaName = "gyrovane.ImuSample";
inline constexpr std::string_view kEventSchemaName = "gyrovane.ImuEvent";
// The Metadata record that holds what a CSV says in its # lines.
inline constexpr std::string_view kMetadataName = "gyrovane";

extern const std::string_view kSampleSchema;
// kSampleSchema with a number property for each of a sensor profile's physical columns, as
// (name, words): ("gyrox_rad_s", "gyroscope, x axis, in rad/s"). None: kSampleSchema itself.
std::string SampleSchema(const std::vector<std::pair<std::string, std::string>>& physical);
extern const std::string_view kEventSchema;

struct ImuSample {
  std::uint64_t number = 0;     // from 1; jumps by the records lost in a gap
  std::int64_t time_us = 0;     // when it was taken (estimated), since the stream's start
  std::int64_t arrival_us = 0;  // when the host read it, since the stream's start
  records::Sample values{};     // counts, as the sensor sent them
  bool operator==(const ImuSample&) const = default;
};

struct ImuEvent {
  enum class Kind { Gap, Settings, Error };
  Kind kind = Kind::Gap;
  // Gap: `missing` records were lost just before sample `before_sample`.
  std::uint64_t before_sample = 0;
  std::uint32_t missing = 0;
  // Settings: the values now in force, as the sensor numbers them (protocol.h).
  std::int32_t gain = 0, filter = 0, rate = 0;
  // Error: the control's number, and the host's words for it.
  std::int32_t error = 0;
  std::string words;
  bool operator==(const ImuEvent&) const = default;
};

// Formats a sample's JSON into a buffer of its own, with no allocation: this runs once per
// sample. The view is valid until the next call.
class SampleJson {
 public:
  std::string_view Format(const ImuSample& s);

 private:
  std::array<char, 256> buffer_;
};

std::string EventJson(const ImuEvent& e);

// A setting as messages and metadata write it: its name ("G8"), or its value for one outside
// the enumeration ("12").
std::string SettingText(const protocol::Setting& setting, std::int32_t value);

// The JSON of a message as written above; nullopt for anything else (a field missing, a
// value out of range, an object that is not one of these).
std::optional<ImuSample> ParseSampleJson(std::string_view json);
std::optional<ImuEvent> ParseEventJson(std::string_view json);

}  // namespace gyrovane::mcap
