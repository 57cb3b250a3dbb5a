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
      return "0: sensor opened";
    case pump::kSilentStreamError:
      return "11: the sensor stopped sending for one second";
    case pump::kOverflowError:
      return "12: receive buffer above 4095 characters";
    case pump::kOpenTimeoutError:
      return "13: the sensor did not answer within 2 seconds";
    default:
      break;
  }
  if (number >= pump::kDeviceErrorOffset) {
    return fmt::format("{}: sensor error {}", number, number - pump::kDeviceErrorOffset);
  }
  return fmt::format("{}: link: {}", number, link::StatusName(static_cast<link::Status>(number)));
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
  if (protocol::kGain.Holds(gain)) amplification += fmt::format(" (x{})", amplification.substr(1));
  return fmt::format("{} {}, {} {}, {} {}", protocol::kGain.what, amplification,
                     protocol::kFilter.what, SettingName(protocol::kFilter, filter),
                     protocol::kRate.what, rate);
}

std::optional<std::int32_t> ParseSetting(const protocol::Setting& setting, std::string_view text) {
  for (std::int32_t v = 0; v <= setting.max(); ++v) {
    if (EqualsNoCase(text, setting.Name(v))) return v;
  }
  int value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (!setting.Holds(value)) return std::nullopt;
  return value;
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
  return fmt::format("0-{}", setting.max());
}

}  // namespace gyrovane::sensor
