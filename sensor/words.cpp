/*
 * Turns error numbers and setting values into text, and typed text back into setting values. The
 * setting functions all read the names of the protocol::Setting they are given, where a value is
 * the place of its name counted from 0, so what the help texts offer is what the parser looks up.
 * A value outside the table still prints, with a question mark, while typed text that fits no form
 * gives nullopt.
 */
#include "sensor/words.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>

#include "control/gyrovane.h"
#include "link/link.h"

namespace gyrovane::sensor {

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // toupper is undefined for negative values other than EOF, and a plain char beyond ASCII may
    // be negative, hence the casts.
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string ErrorInWords(std::int32_t number) {
  switch (number) {
    case 0:
      return "the sensor opened (error 0)";
    case pump::kSilentStreamError:
      return "the sensor stopped sending for one second (error 11)";
    case pump::kOverflowError:
      return "the receive buffer held more than 4095 characters (error 12)";
    case pump::kOpenTimeoutError:
      return "the sensor did not answer within 2 seconds (error 13)";
    default:
      break;
  }
  // The control's own numbers have returned above, so what is left is split by size: 105 less the
  // offset of 100 is the sensor's error 5, and anything smaller is read as a link status.
  if (number >= pump::kDeviceErrorOffset) {
    return fmt::format("the sensor reported its error {} (error {})",
                       number - pump::kDeviceErrorOffset, number);
  }
  // A link's status says which call failed; what a user needs first is what that means for the
  // sensor. A read that fails mid-stream is how a pulled cable shows.
  const auto status = static_cast<link::Status>(number);
  // A status without a case below keeps this wording; its name and number still follow in the
  // brackets.
  std::string_view meaning = "the link to the sensor failed";
  switch (status) {
    case link::status::kIoError:
      meaning = "the sensor was unplugged or its link failed";
      break;
    case link::status::kDeviceNotFound:
      meaning = "the sensor was not found";
      break;
    case link::status::kInvalidHandle:
    case link::status::kDeviceNotOpened:
      meaning = "the link to the sensor was not open";
      break;
    case link::status::kInsufficientResources:
      meaning = "the system lacked the resources for the link";
      break;
    default:
      break;
  }
  return fmt::format("{} (error {}: {})", meaning, number, link::StatusName(status));
}

std::string SettingName(const protocol::Setting& setting, std::int32_t value) {
  if (setting.Holds(value)) return std::string(setting.Name(value));
  return fmt::format("{}? ({})", setting.letter, value);
}

std::string SettingsInWords(std::int32_t gain, std::int32_t filter, std::int32_t interleave) {
  std::string rate = SettingName(protocol::kRate, interleave);
  if (const int per_s = protocol::RecordsPerSecond(interleave); per_s > 0) {
    rate += fmt::format(" = {} records/s", per_s);
  }
  // A gain's name carries its factor: G8 amplifies eight times.
  std::string amplification = SettingName(protocol::kGain, gain);
  // Dropping the first letter leaves the factor, so G16 gives (x16). A value outside the table
  // reads like "G? (12)", which has no factor to take, so it is left as it is.
  if (protocol::kGain.Holds(gain)) amplification += fmt::format(" (x{})", amplification.substr(1));
  return fmt::format("{} {}, {} {}, {} {}", protocol::kGain.what, amplification,
                     protocol::kFilter.what, SettingName(protocol::kFilter, filter),
                     protocol::kRate.what, rate);
}

std::optional<std::int32_t> ParseSetting(const protocol::Setting& setting, std::string_view text) {
  for (std::int32_t v = 0; v <= setting.max(); ++v) {
    if (EqualsNoCase(text, setting.Name(v))) return v;
  }
  // The protocol's code only when asked for by name: a bare 4 is a factor or a rate to anyone
  // reading it, never the fifth entry of a table.
  const bool code = text.size() > kCodePrefix.size() &&
                    EqualsNoCase(text.substr(0, kCodePrefix.size()), kCodePrefix);
  if (code) text.remove_prefix(kCodePrefix.size());
  int number = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The number must use up the whole text: "8x" stops before the end and is refused, as are an
  // empty text and a figure too large for an int.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (code) {
    if (!setting.Holds(number)) return std::nullopt;
    return number;
  }
  // A plain number is the figure in the name: G8's factor, F2's number, I100's records/s.
  for (std::int32_t v = 0; v <= setting.max(); ++v) {
    // The typed figure was parsed first and is compared in its plain decimal form, so "08" becomes
    // 8 and finds G8.
    if (setting.Name(v).substr(1) == std::to_string(number)) return v;
  }
  return std::nullopt;
}

std::string SettingChoices(const protocol::Setting& setting) {
  std::string out;
  for (std::string_view name : setting.names) {
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

std::string SettingRange(const protocol::Setting& setting) {
  return fmt::format("{}0-{}", kCodePrefix, setting.max());
}

std::string SettingAccepted(const protocol::Setting& setting) {
  // An entry near the middle of the table serves as the example: with codes 0 to 7 it is (7 + 1) /
  // 2 = 4, which is G8.
  const std::int32_t example = (setting.max() + 1) / 2;
  const std::string_view name = setting.Name(example);
  return fmt::format("{}, the figure alone ({} for {}) or the protocol's code as {} ({}{} for {})",
                     SettingChoices(setting), name.substr(1), name, SettingRange(setting),
                     kCodePrefix, example, name);
}

}  // namespace gyrovane::sensor
