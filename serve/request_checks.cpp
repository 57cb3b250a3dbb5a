/*
 * Makes and compares the token, and turns a page's text into values within their limits. Each
 * check returns either a value with an empty error, or no value and a message quoting the text
 * refused.
 */
#include "serve/request_checks.h"

#include <fmt/format.h>

#include <charconv>
#include <random>

#include "sensor/words.h"

namespace gyrovane::serve {

std::string NewToken() {
  std::random_device random;
  std::string token;
  // Padding keeps each draw at eight digits: 0x1f gives "0000001f", so four draws make 32.
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", random());
  return token;
}

bool TokenMatches(std::string_view token, std::string_view given) {
  // An empty token matches nothing, not even an empty `given`; equal lengths keep the loop's index
  // valid in both.
  if (token.empty() || given.size() != token.size()) return false;
  unsigned differ = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    differ |= static_cast<unsigned>(token[i] ^ given[i]);
  }
  return differ == 0;
}

namespace {

// Takes the text only if all of it is a number in T's range: "12px" stops at the "p" and gives
// nothing, as does "".
template <typename T>
std::optional<T> Number(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || stop != end || ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

// Both limits are inclusive, and the width is checked first, so when both values are wrong only
// the width is reported.
Checked<View> CheckView(std::string_view width, std::string_view window) {
  const auto w = Number<int>(width);
  if (!w || *w < kMinWidthPx || *w > kMaxWidthPx) {
    return {std::nullopt, fmt::format("width {}: not a whole number of pixels from {} to {}", width,
                                      kMinWidthPx, kMaxWidthPx)};
  }
  const auto s = Number<double>(window);
  // The negated comparison turns NaN away too.
  if (!s || !(*s >= kMinWindowS && *s <= kMaxWindowS)) {
    return {std::nullopt, fmt::format("window {}: not a number of seconds from {} to {}", window,
                                      kMinWindowS, kMaxWindowS)};
  }
  return {View{*w, *s}, {}};
}

Checked<std::int32_t> CheckSetting(const protocol::Setting& setting, std::string_view text) {
  if (auto v = sensor::ParseSetting(setting, text)) return {v, {}};
  return {std::nullopt, fmt::format("{} {}: not a setting; use {}", setting.what, text,
                                    sensor::SettingAccepted(setting))};
}

}  // namespace gyrovane::serve
