/*
 * Turns a typed duration into whole microseconds: the suffix picks the factor and is cut off, and
 * the rest must parse entirely as one number, in seconds when no suffix was given.
 */
#include "timing/durations.h"

#include <charconv>
#include <cmath>

namespace gyrovane::timing {

std::optional<std::int64_t> ParseDurationUs(std::string_view text) {
  double unit_us = 1e6;
  std::string_view number = text;
  const auto ends_with = [&](std::string_view suffix) {
    return number.size() > suffix.size() && number.substr(number.size() - suffix.size()) == suffix;
  };
  // Tested before "s", which would leave "250m" of "250ms" and fail the parse.
  if (ends_with("ms")) {
    unit_us = 1e3;
    number.remove_suffix(2);
  } else if (ends_with("h")) {
    unit_us = 3600e6;
    number.remove_suffix(1);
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
  // from_chars also accepts "inf" and "nan"; the upper bound keeps llround's result within 64
  // bits.
  if (!std::isfinite(value) || value < 0 || value * unit_us > 1e15) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(value * unit_us));
}

}  // namespace gyrovane::timing
