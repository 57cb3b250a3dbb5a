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
  char text[400];  // the longest fixed-point double
  const auto end =
      std::to_chars(std::begin(text), std::end(text), seconds, std::chars_format::fixed, 6);
  out.append(text, end.ptr);
}

void AppendCount(std::string& out, std::int16_t value) {
  char text[8];
  const auto end = std::to_chars(std::begin(text), std::end(text), value);
  out.append(text, end.ptr);
}

}  // namespace

std::string FrameJson(const Frame& frame) {
  std::string out;
  out.reserve(64 + frame.points.size() * (12 + kChannels * 7));
  out += "{\"from\":";
  AppendSeconds(out, frame.from_s);
  out += frame.reset ? ",\"reset\":true,\"t\":[" : ",\"reset\":false,\"t\":[";
  for (std::size_t i = 0; i < frame.points.size(); ++i) {
    if (i) out += ',';
    AppendSeconds(out, frame.points[i].t);
  }
  out += "],\"v\":[";
  for (std::size_t c = 0; c < kChannels; ++c) {
    out += c ? ",[" : "[";
    for (std::size_t i = 0; i < frame.points.size(); ++i) {
      if (i) out += ',';
      AppendCount(out, frame.points[i].v[c]);
    }
    out += ']';
  }
  out += "]}";
  return out;
}

namespace {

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
    for (std::size_t i = 0; i < info.calibration.size(); ++i) {
      fmt::format_to(std::back_inserter(out), "{}[{},{}]", i ? "," : "",
                     text::JsonString(info.calibration[i].first), info.calibration[i].second);
    }
    out += "]}";
  }
  return out + "}";
}

}  // namespace gyrovane::serve
