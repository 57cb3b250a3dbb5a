/*
 * Writes the JSON for plot frames, a profile's units and the sensor's status, piece by piece into
 * one string. Frame values go through to_chars and small stack buffers, the status through fmt.
 * Names, notices and other free text pass through text::JsonString, which adds the quotes itself,
 * so the surrounding text must not; fixed words such as the face colour are quoted in place.
 */
#include "serve/frame_json.h"

#include <fmt/format.h>

#include <charconv>
#include <iterator>

#include "control/gyrovane.h"
#include "link/device_list.h"
#include "sensor/words.h"
#include "text/escape.h"

namespace gyrovane::serve {

namespace {

// Numbers straight into the text: a frame goes to each page 25 times a second, and formatting
// each of its values through a format string cost more than the rest of the frame's making.
void AppendSeconds(std::string& out, double seconds) {
  // The largest double has 309 digits before the point; with a sign, the point and six decimals
  // that makes 317 characters, so the conversion cannot run out of room and its error code needs
  // no look.
  char text[400];  // the longest fixed-point double
  const auto end =
      std::to_chars(std::begin(text), std::end(text), seconds, std::chars_format::fixed, 6);
  out.append(text, end.ptr);
}

void AppendCount(std::string& out, std::int16_t value) {
  // The longest value, -32768, takes six characters.
  char text[8];
  const auto end = std::to_chars(std::begin(text), std::end(text), value);
  out.append(text, end.ptr);
}

// Seven significant digits: more than a plot's pixels tell apart, and short.
void AppendValue(std::string& out, double value) {
  // Seven digits with a sign, a point and an exponent such as e-308 come to 14 characters.
  char text[32];
  const auto end =
      std::to_chars(std::begin(text), std::end(text), value, std::chars_format::general, 7);
  out.append(text, end.ptr);
}

// Takes over inside the "t" array that the caller opened: writes the times, closes it, then writes
// "v" as one array per channel rather than per point. Two points so give two times and seven
// arrays of two values. The "v" array is left open for the caller to close.
template <typename P, typename Append>
void AppendPoints(std::string& out, const std::vector<P>& points, Append append) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i) out += ',';
    AppendSeconds(out, points[i].t);
  }
  out += "],\"v\":[";
  for (std::size_t c = 0; c < kChannels; ++c) {
    out += c ? ",[" : "[";
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (i) out += ',';
      append(out, points[i].v[c]);
    }
    out += ']';
  }
}

}  // namespace

std::string FrameJson(const Frame& frame) {
  std::string out;
  // An estimate of 12 characters for a time and 7 for each channel's value, 61 a point; a longer
  // frame only costs a reallocation. One of the two vectors is empty, so their sum is the number
  // of points.
  out.reserve(64 + (frame.points.size() + frame.unit_points.size()) * (12 + kChannels * 7));
  out += "{\"from\":";
  AppendSeconds(out, frame.from_s);
  out += frame.reset ? ",\"reset\":true,\"t\":[" : ",\"reset\":false,\"t\":[";
  if (frame.in_units) {
    AppendPoints(out, frame.unit_points, AppendValue);
  } else {
    AppendPoints(out, frame.points, AppendCount);
  }
  out += "]}";
  return out;
}

std::string ProfileJson(const profile::Profile* p) {
  if (p == nullptr) return "null";
  std::string out = "{\"name\":" + text::JsonString(p->name) + ",\"units\":{";
  const auto unit = [&](const char* group, profile::Unit u) {
    // Each unit may be missing, so the comma depends on what was written last: right after the
    // opening brace there is none, whichever unit comes first.
    if (out.back() != '{') out += ',';
    out += '"';
    out += group;
    out += "\":";
    out += text::JsonString(profile::UnitName(u));
  };
  if (p->gyro) unit("gyro", p->gyro->unit);
  if (p->accel) unit("accel", p->accel->unit);
  if (p->temperature) unit("temp", p->temperature->unit);
  return out + "}}";
}

namespace {

// Any colour but the two named reads as red, which is also the face a TickHost starts with.
std::string_view FaceWords(std::int32_t face) {
  switch (face) {
    case INSGREEN:
      return "green";
    case INSYELLOW:
      return "yellow";
    default:
      return "red";
  }
}

}  // namespace

std::string StatusJson(const Status& s, const std::vector<Notice>& notices, bool with_info) {
  // Doubled braces are fmt's escape for a single one. The object opened here stays open through
  // the optional parts below, and the last return closes it.
  std::string out = fmt::format(
      "{{\"serial\":{},\"backend\":{},\"simulated\":{},\"face\":\"{}\",\"phase\":{},"
      "\"streaming\":{},\"samples\":{},\"per_s\":{:.1f},\"max_queue\":{},\"gaps\":{},"
      "\"missing\":{},\"errors\":{},\"ending\":{},\"notices\":[",
      text::JsonString(s.info.serial), text::JsonString(link::BackendName(s.info.backend)),
      s.info.simulated, FaceWords(s.health.face), text::JsonString(PhaseName(s.health.phase)),
      s.streaming, s.samples, s.per_s, s.health.max_queue, s.gaps, s.missing, s.health.errors,
      text::JsonString(s.ending));
  for (std::size_t i = 0; i < notices.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}[{},{}]", i ? "," : "", notices[i].number,
                   text::JsonString(notices[i].text));
  }
  out += "]";
  fmt::format_to(std::back_inserter(out), ",\"recording\":{}", s.recording);
  // The finished capture is described only while no recording runs, and not before there is a name
  // for it.
  if (!s.recording && !s.capture_name.empty()) {
    fmt::format_to(std::back_inserter(out),
                   ",\"capture\":{{\"name\":{},\"samples\":{},\"bytes\":{}}}",
                   text::JsonString(s.capture_name), s.capture_samples, s.capture_bytes);
  }
  if (with_info) {
    const sensor::SensorInfo& info = s.info;
    fmt::format_to(std::back_inserter(out),
                   ",\"info\":{{\"gain\":{},\"filter\":{},\"rate\":{},\"words\":{},"
                   "\"calibration\":[",
                   text::JsonString(sensor::SettingName(protocol::kGain, info.gain)),
                   text::JsonString(sensor::SettingName(protocol::kFilter, info.filter)),
                   text::JsonString(sensor::SettingName(protocol::kRate, info.rate)),
                   text::JsonString(sensor::SettingsInWords(info.gain, info.filter, info.rate)));
    // Calibration goes out as pairs in an array, which keeps their order and any repeated name, as
    // an object's keys might not.
    for (std::size_t i = 0; i < info.calibration.size(); ++i) {
      fmt::format_to(std::back_inserter(out), "{}[{},{}]", i ? "," : "",
                     text::JsonString(info.calibration[i].first), info.calibration[i].second);
    }
    out += "]}";
  }
  return out + "}";
}

}  // namespace gyrovane::serve
