/*
 * Turns request lines from clients into typed requests and builds the JSON lines the daemon sends
 * back. ParseRequest checks length, JSON, id and class in that order, then hands the object to the
 * reader for its class; the readers throw a Refusal whose words become the error text. The id is
 * carried as JSON text, so AddId can return it with its original type. Rare lines are built as
 * JSON objects and go through Line, while those with times or many rows are formatted by hand. No
 * state is kept between calls.
 */
#include "daemon/protocol.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "control/protocol.h"
#include "link/device_list.h"
#include "link/serial_number.h"
#include "sensor/file_metadata.h"
#include "sensor/words.h"
#include "timing/utc_time.h"

namespace gyrovane::daemon {

namespace {

using Json = nlohmann::json;

// A request that is not one: the line that says why.
struct Refusal {
  // Thrown by the readers and caught in ParseRequest, where it becomes the request's error.
  std::string message;
};

// The words carry their article so they fit after "not" in a refusal. The default covers the
// signed, unsigned and floating number types.
std::string_view TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return "not a value";
    default:
      return "a number";
  }
}

// Refuses every member of `request` that is not `class`, `id` or one of `allowed`.
void OnlyMembers(const Json& request, const std::string& cls,
                 std::initializer_list<std::string_view> allowed) {
  // An unknown member is refused rather than ignored, so a misspelt "evrey" is reported and does
  // not quietly leave every at its default.
  for (const auto& [key, value] : request.items()) {
    if (key == "class" || key == "id") continue;
    bool known = false;
    for (std::string_view a : allowed) known = known || key == a;
    if (!known) throw Refusal{fmt::format("{} takes no member \"{}\"", cls, key)};
  }
}

// Where names the place for the message, such as "SET serial". CheckSerialNumber returns the
// reason for a refusal, or nothing when the number is good; SamplesLine relies on this check when
// it writes serial numbers without escaping.
std::string Serial(const Json& j, const std::string& where) {
  if (!j.is_string()) throw Refusal{fmt::format("{} must be a string, not {}", where, TypeName(j))};
  const std::string serial = j.get<std::string>();
  const std::string why = link::CheckSerialNumber(serial);
  if (!why.empty()) throw Refusal{fmt::format("{}: {}", where, why)};
  return serial;
}

// An absent member gives an empty string, meaning that no sensor was named. A null is present and
// not a string, so it is refused.
std::string OptionalSerial(const Json& request, const std::string& cls) {
  const auto it = request.find("serial");
  return it == request.end() ? std::string() : Serial(*it, cls + " serial");
}

// A setting as the command line reads it (sensor::ParseSetting): its name ("G8"), the figure in
// its name as a number or a string (8 or "8" for G8, 100 for I100), or the protocol's code in the
// explicit form "code:4". A bare number is never a code: 4 is G4, not the fifth gain.
std::optional<std::int32_t> SettingMember(const Json& request, const protocol::Setting& setting,
                                          const char* member) {
  const auto it = request.find(member);
  if (it == request.end()) return std::nullopt;
  std::optional<std::int32_t> value;
  if (it->is_string()) {
    value = sensor::ParseSetting(setting, it->get<std::string>());
  } else if (it->is_number_integer()) {
    // A number takes the same way as text, so 8 and "8" cannot come to mean different settings.
    value = sensor::ParseSetting(setting, std::to_string(it->get<std::int64_t>()));
  } else if (!it->is_number()) {
    throw Refusal{fmt::format("SET {} must be a name or a number, not {}", member, TypeName(*it))};
  }
  // Reached by text that names no setting and also by fractions: 8.5 is a number but not an
  // integer, so it passes both branches above without a value and is refused here with the
  // accepted names.
  if (!value) {
    throw Refusal{fmt::format("SET {}: {} is not a setting; use {}", member, it->dump(),
                              sensor::SettingAccepted(setting))};
  }
  return value;
}

// Members left out keep the defaults of WatchRequest. One bad member refuses the whole request, so
// nothing is half applied.
WatchRequest ReadWatch(const Json& request) {
  OnlyMembers(request, "WATCH", {"enable", "serials", "every", "mode"});
  WatchRequest watch;
  if (const auto it = request.find("enable"); it != request.end()) {
    if (!it->is_boolean()) {
      throw Refusal{fmt::format("WATCH enable must be true or false, not {}", TypeName(*it))};
    }
    watch.enable = it->get<bool>();
  }
  if (const auto it = request.find("serials"); it != request.end()) {
    if (!it->is_array()) {
      throw Refusal{
          fmt::format("WATCH serials must be an array of strings, not {}", TypeName(*it))};
    }
    // Checked before the list is walked, so an overlong one costs no work for each entry.
    if (it->size() > kMaxWatchSerials) {
      throw Refusal{fmt::format("WATCH names at most {} serial numbers", kMaxWatchSerials)};
    }
    for (const Json& s : *it) watch.serials.push_back(Serial(s, "WATCH serials"));
  }
  if (const auto it = request.find("every"); it != request.end()) {
    // The type is tested first because get would throw on a string, and the client would then see
    // the library's words instead of these. 2.0 is refused as well, since JSON parses it as a
    // floating number.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1 ||
        it->get<std::int64_t>() > kMaxEvery) {
      throw Refusal{fmt::format("WATCH every must be a whole number from 1 to {}, not {}",
                                kMaxEvery, it->dump())};
    }
    watch.every = static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  if (const auto it = request.find("mode"); it != request.end()) {
    if (!it->is_string()) {
      throw Refusal{fmt::format("WATCH mode must be a string, not {}", TypeName(*it))};
    }
    const std::string mode = it->get<std::string>();
    if (mode != "samples" && mode != "raw") {
      throw Refusal{fmt::format("WATCH mode must be \"samples\" or \"raw\", not {}", it->dump())};
    }
    watch.raw = mode == "raw";
    // Tested by presence and not by value: even "every": 1 is refused together with the raw mode.
    if (watch.raw && request.contains("every")) {
      throw Refusal{"WATCH every is for samples: the raw mode hands on every byte"};
    }
  }
  return watch;
}

SetRequest ReadSet(const Json& request) {
  OnlyMembers(request, "SET", {"serial", "gain", "filter", "rate"});
  SetRequest set;
  set.serial = OptionalSerial(request, "SET");
  set.gain = SettingMember(request, protocol::kGain, "gain");
  set.filter = SettingMember(request, protocol::kFilter, "filter");
  set.rate = SettingMember(request, protocol::kRate, "rate");
  // Without this an empty SET would reach the sensor's command thread and be announced to the
  // watchers as a change.
  if (!set.gain && !set.filter && !set.rate) {
    throw Refusal{"SET needs at least one of gain, filter and rate"};
  }
  return set;
}

ParamsRequest ReadParams(const Json& request) {
  OnlyMembers(request, "PARAMS", {"serial", "text"});
  ParamsRequest params;
  params.serial = OptionalSerial(request, "PARAMS");
  const auto it = request.find("text");
  if (it == request.end()) throw Refusal{"PARAMS needs text: the parameter string"};
  if (!it->is_string()) {
    throw Refusal{fmt::format("PARAMS text must be a string, not {}", TypeName(*it))};
  }
  params.text = it->get<std::string>();
  // SettingsLine leaves out empty parameters, so an empty upload could not be told from none in
  // its announcement.
  if (params.text.empty()) throw Refusal{"PARAMS text is empty"};
  return params;
}

RestartRequest ReadRestart(const Json& request) {
  OnlyMembers(request, "RESTART", {"serial"});
  return RestartRequest{OptionalSerial(request, "RESTART")};
}

// Class names are matched exactly, case included. A new class needs a branch here and its name in
// the texts that list the classes, here and in ParseRequest.
Request Read(const Json& request, const std::string& cls) {
  if (cls == "VERSION") {
    OnlyMembers(request, cls, {});
    return VersionRequest{};
  }
  if (cls == "DEVICES") {
    OnlyMembers(request, cls, {});
    return DevicesRequest{};
  }
  if (cls == "WATCH") return ReadWatch(request);
  if (cls == "SET") return ReadSet(request);
  if (cls == "PARAMS") return ReadParams(request);
  if (cls == "RESTART") return ReadRestart(request);
  // The name is dumped as JSON so that quotes and control characters in it appear escaped in the
  // message.
  throw Refusal{
      fmt::format("unknown class {}: a request is VERSION, DEVICES, WATCH, SET, PARAMS or RESTART",
                  Json(cls).dump())};
}

// Without indentation the dump is a single line, and a newline inside a string is escaped, so the
// one added here is the only one and ends the message for a reader that splits on lines. The
// members of such an object come out in alphabetical order, not in the order they were set.
std::string Line(const Json& j) {
  // Text from a sensor or a request may hold bytes that are not UTF-8; they go out replaced.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The id is JSON text as ParseRequest dumped it: 7 comes back as a number and "7", with its
// quotes, as a string. Empty text means the request had no id; an id that is itself an empty
// string still arrives as two quote characters, so the two stay apart.
void AddId(Json& j, std::string_view id) {
  if (!id.empty()) j["id"] = Json::parse(id, nullptr, false);
}

// Shared by DEVICES and SETTINGS so both describe a sensor in the same words. The codes are turned
// into names, and the record rate is derived from the rate code.
Json SettingsOf(const sensor::SensorInfo& info) {
  Json j;
  j["gain"] = sensor::SettingName(protocol::kGain, info.gain);
  j["filter"] = sensor::SettingName(protocol::kFilter, info.filter);
  j["rate"] = sensor::SettingName(protocol::kRate, info.rate);
  j["records_per_s"] = protocol::RecordsPerSecond(info.rate);
  return j;
}

}  // namespace

// Does not throw for a bad request: the reason is left in error, and request is assigned only when
// a reader has returned. The id and class are filled in as soon as they are known, so an error
// found later can still be answered with them.
ParsedRequest ParseRequest(std::string_view line) {
  ParsedRequest out;
  // Before the parse, so the work done for one request is bounded.
  if (line.size() > kMaxRequestBytes) {
    out.error = fmt::format("request longer than {} bytes", kMaxRequestBytes);
    return out;
  }
  // With exceptions off, text that is not JSON gives a discarded value, tested next.
  const Json request = Json::parse(line, nullptr, false);
  if (request.is_discarded()) {
    out.error = "not JSON: a request is one JSON object on one line";
    return out;
  }
  if (!request.is_object()) {
    out.error = fmt::format("a request is a JSON object, not {}", TypeName(request));
    return out;
  }
  // Read ahead of the class, so a request with a missing or unknown class is still answered under
  // its own id. Objects, arrays, booleans and null are refused as ids.
  if (const auto id = request.find("id"); id != request.end()) {
    if (id->is_string() || id->is_number()) {
      out.id = id->dump(-1, ' ', false, Json::error_handler_t::replace);
    } else {
      out.error = fmt::format("id must be a string or a number, not {}", TypeName(*id));
      return out;
    }
  }
  const auto cls = request.find("class");
  if (cls == request.end()) {
    out.error = "a request needs a class: VERSION, DEVICES, WATCH, SET, PARAMS or RESTART";
    return out;
  }
  if (!cls->is_string()) {
    out.error = fmt::format("class must be a string, not {}", TypeName(*cls));
    return out;
  }
  // Stored before the reader runs, so that a refusal can name the class it belongs to.
  out.request_class = cls->get<std::string>();
  try {
    out.request = Read(request, out.request_class);
  } catch (const Refusal& r) {
    out.error = r.message;
  } catch (const Json::exception& e) {
    out.error = e.what();
  }
  return out;
}

// The release is dumped as JSON for its quotes and escapes. Doubled braces in the format strings
// here and below stand for single ones in the output.
std::string VersionLine(std::string_view release, std::int64_t utc_offset_us) {
  // Written by hand so the figures keep their six decimals.
  return fmt::format(
      "{{\"class\":\"VERSION\",\"release\":{},\"proto_major\":{},\"proto_minor\":{},"
      "\"clock\":\"monotonic\",\"utc_offset\":{}}}\n",
      Json(std::string(release)).dump(), kProtoMajor, kProtoMinor, Seconds(utc_offset_us));
}

std::string DevicesLine(const std::vector<DeviceState>& devices, std::string_view id) {
  Json list = Json::array();
  for (const DeviceState& d : devices) {
    Json j;
    j["serial"] = d.serial;
    j["state"] = d.state;
    j["description"] = d.description;
    j["simulated"] = d.simulated;
    j["session"] = d.session;
    // Info is empty until the sensor has been read once; until then settings and calibration are
    // left out and not sent with invented values.
    if (d.info) {
      j["settings"] = SettingsOf(*d.info);
      // Started as an object so that a sensor without calibration entries shows {} and not null.
      Json calibration = Json::object();
      for (const auto& [name, value] : d.info->calibration) calibration[name] = value;
      j["calibration"] = calibration;
    }
    if (!d.message.empty()) j["message"] = d.message;
    // What the values of its samples are in, as sample files say it; and with a profile, the
    // physical values each row of SAMPLES carries in its `physical`, in order, with their units.
    sensor::FileMetadata units;
    // units.profile has to be filled before UnitsWords is called below, because those words cover
    // the profile too. The column names and units are collected in one loop, which keeps the two
    // arrays the same length and in the same order.
    if (d.profile) {
      units.profile = profile::ProfileWords(*d.profile);
      Json columns = Json::array();
      Json unit_names = Json::array();
      for (const profile::PhysicalColumn& c : profile::PhysicalColumns(*d.profile)) {
        columns.push_back(c.name);
        unit_names.push_back(std::string(profile::UnitName(c.unit)));
      }
      j["profile"] = {{"name", d.profile->name}, {"columns", columns}, {"units", unit_names}};
    } else {
      // Sent as null and not left out, so the member is there for each device with or without a
      // profile.
      j["profile"] = nullptr;
    }
    j["units"] = sensor::UnitsWords(units);
    list.push_back(std::move(j));
  }
  Json out;
  out["class"] = "DEVICES";
  out["devices"] = std::move(list);
  AddId(out, id);
  return Line(out);
}

// Repeats the request as it was understood, defaults included, beside the list the caller passes
// as being watched.
std::string WatchLine(const WatchRequest& watch, const std::vector<std::string>& watching,
                      std::string_view id) {
  Json out;
  out["class"] = "WATCH";
  out["enable"] = watch.enable;
  out["every"] = watch.every;
  out["mode"] = watch.raw ? "raw" : "samples";
  out["watching"] = watching;
  AddId(out, id);
  return Line(out);
}

// OwnedSensor builds this twice for a command, once without an id for the watchers and once with
// it for the requester; the rest of the two lines is the same.
std::string SettingsLine(const sensor::SensorInfo& info, std::string_view change,
                         std::string_view parameters, std::string_view id) {
  Json out;
  out["class"] = "SETTINGS";
  out["serial"] = info.serial;
  out["change"] = change;
  out["settings"] = SettingsOf(info);
  if (!parameters.empty()) out["parameters"] = parameters;
  AddId(out, id);
  return Line(out);
}

// Counts the rows SamplesLine would write, so the test on the number must stay the same in both.
// Rows are chosen by sample number and not by place in the batch, so the choice does not depend on
// where batches are cut. Samples 7 to 12 with every at 5 keep only number 10, giving 1. An every
// of 0 counts all rows and never reaches the remainder.
std::size_t RowsKept(const std::vector<sensor::StampedSample>& samples, std::uint32_t every) {
  if (every <= 1) return samples.size();
  std::size_t n = 0;
  for (const sensor::StampedSample& s : samples) n += s.number % every == 0 ? 1 : 0;
  return n;
}

// Gives one line for the batch, or an empty string when decimation keeps no row, so a caller has
// to test for that before sending. Each row holds the number, the sample's time, its arrival time,
// three gyro values, three accelerometer values and the temperature. With a profile, "physical"
// holds one inner array for each row, in the same order as the rows.
std::string SamplesLine(std::string_view serial, std::uint64_t session,
                        const std::vector<sensor::StampedSample>& samples, std::uint32_t every,
                        const profile::Profile* profile) {
  // The hot path, once per batch and decimation rather than per client: written by hand, as the
  // serial number is checked printable ASCII without quotes or backslashes.
  fmt::memory_buffer out;
  fmt::memory_buffer physical;
  bool first = true;
  for (const sensor::StampedSample& s : samples) {
    // The first test also keeps an every of 0 away from the remainder, which would be a division
    // by zero.
    if (every > 1 && s.number % every != 0) continue;
    if (profile != nullptr) {
      // A fixed array avoids an allocation for each row; n says how many of its places were
      // filled.
      double values[profile::kMaxPhysicalColumns];
      const std::size_t n = profile::PhysicalValues(*profile, s.values, values);
      // Physical values gather in their own buffer because they follow the finished rows in the
      // line. The first kept row opens the outer array and later ones add a comma; first must
      // therefore be cleared only after both buffers have used it.
      physical.push_back(first ? '[' : ',');
      physical.push_back('[');
      for (std::size_t i = 0; i < n; ++i) {
        if (i) physical.push_back(',');
        // The shortest text that reads back to the same double.
        fmt::format_to(std::back_inserter(physical), "{}", values[i]);
      }
      physical.push_back(']');
    }
    // The head waits for the first kept row because "first" is that row's number: samples 7 to 12
    // with every at 5 give "first": 10, not 7.
    if (first) {
      fmt::format_to(std::back_inserter(out),
                     "{{\"class\":\"SAMPLES\",\"serial\":\"{}\",\"session\":{},\"first\":{},"
                     "\"rows\":[",
                     serial, session, s.number);
    } else {
      out.push_back(',');
    }
    first = false;
    const records::Sample& v = s.values;
    fmt::format_to(std::back_inserter(out), "[{},{},{},{},{},{},{},{},{},{}]", s.number,
                   Seconds(s.time_us), Seconds(s.arrival_us), v.gyro_x, v.gyro_y, v.gyro_z,
                   v.accel_x, v.accel_y, v.accel_z, v.temp);
  }
  // No row was kept, so no head was written and there is nothing to close.
  if (first) return {};
  out.push_back(']');
  if (profile != nullptr) {
    fmt::format_to(std::back_inserter(out), ",\"physical\":");
    out.append(physical.data(), physical.data() + physical.size());
    // Closes the outer array opened at the first kept row; the inner ones were closed in the loop.
    out.push_back(']');
  }
  fmt::format_to(std::back_inserter(out), "}}\n");
  return fmt::to_string(out);
}

// Writes each event as an array of its time, its kind and what belongs to that kind: text for an
// open, escaped bytes for a read or write, text and status for a failure. Events skipped as the
// host's own are not counted, so a batch of nothing else still gives a line with empty entries.
std::string RawLine(std::string_view serial, const std::vector<capture::CaptureEvent>& entries) {
  using Kind = capture::CaptureEvent::Kind;
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "{{\"class\":\"RAW\",\"serial\":{},\"entries\":[",
                 Json(std::string(serial)).dump());
  bool first = true;
  for (const capture::CaptureEvent& e : entries) {
    // Skipped before the comma is written, so a dropped event leaves no stray separator.
    if (e.kind == Kind::Stop || e.kind == Kind::Utc) continue;  // the host's, not the link's
    if (!first) out.push_back(',');
    first = false;
    const std::string t = Seconds(e.t_us);
    switch (e.kind) {
      case Kind::Open:
        fmt::format_to(std::back_inserter(out), "[{},\"open\",{}]", t,
                       Json(e.text).dump(-1, ' ', false, Json::error_handler_t::replace));
        break;
      case Kind::Write:
      case Kind::Read:
        // Escaped as a capture writes them: printable ASCII, \xHH for the rest and the backslash,
        // whose backslash JSON escapes once more.
        fmt::format_to(std::back_inserter(out), "[{},\"{}\",{}]", t,
                       e.kind == Kind::Read ? "read" : "write",
                       Json(capture::EscapeBytes(e.bytes)).dump());
        break;
      case Kind::Fail:
        fmt::format_to(std::back_inserter(out), "[{},\"fail\",{},{}]", t, Json(e.text).dump(),
                       e.status);
        break;
      // Whatever has no case above is written as a close, so a kind added to CaptureEvent needs
      // its own case here or a place in the skip above.
      default:
        fmt::format_to(std::back_inserter(out), "[{},\"close\"]", t);
        break;
    }
  }
  fmt::format_to(std::back_inserter(out), "]}}\n");
  return fmt::to_string(out);
}

// The count is of samples, not of batches or lines.
std::string MissedLine(std::string_view serial, std::uint64_t samples) {
  Json out;
  out["class"] = "MISSED";
  out["serial"] = serial;
  out["samples"] = samples;
  return Line(out);
}

// "before" is the number of the sample that follows the gap, and "time" is given beside it in
// seconds. It is formatted by hand so the time keeps its decimals.
std::string GapLine(std::string_view serial, std::uint64_t session, const sensor::Gap& gap) {
  return fmt::format(
      "{{\"class\":\"GAP\",\"serial\":{},\"session\":{},\"before\":{},\"missing\":{},"
      "\"time\":{}}}\n",
      Json(std::string(serial)).dump(), session, gap.before, gap.missing, Seconds(gap.time_us));
}

// The seam between two streams. Numbering starts again, so "before" alone would not show where the
// earlier stream stopped; "previous" gives that sample's session, number and time. If session 1
// ended at number 500 and four samples are missing, session 2 sends "before": 1, "missing": 4 and
// a previous number of 500.
std::string RestartGapLine(std::string_view serial, std::uint64_t session, const sensor::Gap& gap,
                           const LastSample& previous) {
  return fmt::format(
      "{{\"class\":\"GAP\",\"serial\":{},\"session\":{},\"before\":{},\"missing\":{},"
      "\"time\":{},\"restart\":true,\"previous\":{{\"session\":{},\"number\":{},"
      "\"time\":{}}}}}\n",
      Json(std::string(serial)).dump(), session, gap.before, gap.missing, Seconds(gap.time_us),
      previous.session, previous.number, Seconds(previous.time_us));
}

std::string StreamStartLine(std::string_view serial, std::uint64_t session, std::int64_t start_us,
                            std::optional<std::int64_t> utc_us) {
  // A source that cannot place its clock in UTC gives no value, and the member is then null.
  // FormatUtc's text is dumped so it arrives with its quotes.
  std::string utc = utc_us ? Json(timing::FormatUtc(*utc_us)).dump() : "null";
  return fmt::format(
      "{{\"class\":\"STREAM\",\"serial\":{},\"session\":{},\"event\":\"start\",\"time\":{},"
      "\"utc\":{}}}\n",
      Json(std::string(serial)).dump(), session, Seconds(start_us), utc);
}

// The reason is a short word such as "restarted" or the name of a failure's kind; the message
// holds the longer words and is left out when there are none.
std::string StreamEndLine(std::string_view serial, std::uint64_t session, std::string_view reason,
                          std::string_view message) {
  Json out;
  out["class"] = "STREAM";
  out["serial"] = serial;
  out["session"] = session;
  out["event"] = "end";
  out["reason"] = reason;
  if (!message.empty()) out["message"] = message;
  return Line(out);
}

// For the sensor itself and not one of its streams, so it carries no session. OwnedSensor sends
// the events "back", "failed", "lost" and "notice" with it.
std::string SensorLine(std::string_view serial, std::string_view event, std::string_view message) {
  Json out;
  out["class"] = "SENSOR";
  out["serial"] = serial;
  out["event"] = event;
  if (!message.empty()) out["message"] = message;
  return Line(out);
}

// The class, the kind and the id are each left out when empty, so a line that could not be parsed
// is still answered with its message alone.
std::string ErrorLine(std::string_view message, std::string_view request_class, std::string_view id,
                      std::string_view kind) {
  Json out;
  out["class"] = "ERROR";
  out["message"] = message;
  if (!request_class.empty()) out["request"] = request_class;
  if (!kind.empty()) out["kind"] = kind;
  AddId(out, id);
  return Line(out);
}

}  // namespace gyrovane::daemon
