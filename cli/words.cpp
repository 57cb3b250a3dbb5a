/*
 * Translates between the numbers the sensor and its driver use and the words a user reads or
 * types. One table of names per setting serves printing, parsing and the lists of choices, so the
 * three cannot drift apart. Error numbers and status colours are only put into words, and
 * durations are only parsed, into microseconds.
 */
#include "cli/words.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

#include "control/gyrovane.h"
#include "link/link.h"

namespace gyrovane::cli {

namespace {

// A name's position is the setting's number, so G4 is 2 and G20 is 7. Reordering a table changes
// what is sent and shown; the same holds for the filters and rates below.
constexpr std::array<std::string_view, 8> kGainNames = {"G1", "G2",  "G4",  "G5",
                                                        "G8", "G10", "G16", "G20"};
constexpr std::array<std::string_view, 4> kFilterNames = {"F0", "F1", "F2", "F3"};
constexpr std::array<std::string_view, 10> kRateNames = {"I500", "I250", "I166", "I100", "I50",
                                                         "I20",  "I10",  "I5",   "I2",   "I1"};

template <std::size_t N>
std::string NameOf(const std::array<std::string_view, N>& names, char letter, std::int32_t v) {
  // A number outside the table is shown, not refused: gain 9 becomes "G? (9)".
  if (v >= 0 && static_cast<std::size_t>(v) < N)
    return std::string(names[static_cast<std::size_t>(v)]);
  return fmt::format("{}? ({})", letter, v);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters: toupper is undefined for negative values, which a plain char above 127 can
    // have.
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

template <std::size_t N>
std::optional<std::int32_t> ParseSetting(const std::array<std::string_view, N>& names,
                                         std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (EqualsNoCase(text, names[i])) return static_cast<std::int32_t>(i);
  }
  // Text that is no name is taken as a position in the table, not as the number in the name: for
  // the gain, "G4" gives 2 but "4" gives 4, which is G8. Trailing characters, as in "2x", and
  // positions outside the table give nullopt.
  int value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (value < 0 || static_cast<std::size_t>(value) >= N) return std::nullopt;
  return value;
}

template <std::size_t N>
std::string Choices(const std::array<std::string_view, N>& names) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ' ';
    out += n;
  }
  return out;
}

}  // namespace

// The fixed numbers are matched first, then the range from kDeviceErrorOffset up, which is shown
// with the offset taken off; what remains is read as a link status. The texts spell out their
// numbers, so they must change along with the constants.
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

std::string GainName(std::int32_t gain) {
  return NameOf(kGainNames, 'G', gain);
}
std::string FilterName(std::int32_t filter) {
  return NameOf(kFilterNames, 'F', filter);
}
std::string RateName(std::int32_t interleave) {
  return NameOf(kRateNames, 'I', interleave);
}

int RatePerSecond(std::int32_t interleave) {
  if (interleave < 0 || static_cast<std::size_t>(interleave) >= kInterleaveRate.size()) return 0;
  return kInterleaveRate[static_cast<std::size_t>(interleave)];
}

std::string SettingsInWords(std::int32_t gain, std::int32_t filter, std::int32_t interleave) {
  std::string rate = RateName(interleave);
  // RatePerSecond gives 0 for a number outside its table, and the records per second are then left
  // out.
  if (const int per_s = RatePerSecond(interleave); per_s > 0) {
    rate += fmt::format(" = {} records/s", per_s);
  }
  return fmt::format("gain {}, filter {}, output rate {}", GainName(gain), FilterName(filter),
                     rate);
}

std::string FaceInWords(std::int32_t colour) {
  switch (colour) {
    case INSRED:
      return "red (closed)";
    case INSYELLOW:
      return "yellow (open, idle)";
    case INSGREEN:
      return "green (streaming)";
    default:
      // The width of 8 includes the "0x", leaving six hex digits: 255 is shown as 0x0000ff.
      return fmt::format("colour {:#08x}", colour);
  }
}

std::optional<std::int32_t> ParseGain(std::string_view text) {
  return ParseSetting(kGainNames, text);
}
std::optional<std::int32_t> ParseFilter(std::string_view text) {
  return ParseSetting(kFilterNames, text);
}
std::optional<std::int32_t> ParseRate(std::string_view text) {
  return ParseSetting(kRateNames, text);
}

std::string GainChoices() {
  return Choices(kGainNames);
}
std::string FilterChoices() {
  return Choices(kFilterNames);
}
std::string RateChoices() {
  return Choices(kRateNames);
}

std::optional<std::int64_t> ParseDurationUs(std::string_view text) {
  double unit_us = 1e6;
  std::string_view number = text;
  const auto ends_with = [&](std::string_view suffix) {
    // The text must be longer than the suffix, so a bare "s" keeps its letter and fails as a
    // number below.
    return number.size() > suffix.size() && number.substr(number.size() - suffix.size()) == suffix;
  };
  // Tested before "s", because "250ms" ends in both; taking off only the "s" would leave "250m",
  // which does not parse as a number. Here it gives 250 * 1000 = 250,000 us. Text without a suffix
  // counts as seconds.
  if (ends_with("ms")) {
    unit_us = 1e3;
    number.remove_suffix(2);
  } else if (ends_with("s")) {
    number.remove_suffix(1);
  } else if (ends_with("m")) {
    unit_us = 60e6;
    number.remove_suffix(1);
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size() || number.empty()) {
    return std::nullopt;
  }
  // from_chars also accepts "inf" and "nan", which are refused here. The bound of 1e15 us, about
  // 31 years, keeps the rounded result well inside 64 bits. Zero passes.
  if (!std::isfinite(value) || value < 0 || value * unit_us > 1e15) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(value * unit_us));
}

}  // namespace gyrovane::cli
