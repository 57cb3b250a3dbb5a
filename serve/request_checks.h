// What the live view's server accepts from a page, checked as the command line checks its
// arguments: the token that every request touching a sensor must carry, the plot's view, and
// the settings by name or value from the protocol's one table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/protocol.h"
#include "serve/frame_builder.h"

namespace gyrovane::serve {

// A value from a request, or the one line that says what is wrong with it.
template <typename T>
struct Checked {
  std::optional<T> value;
  std::string error;
};

// 128 random bits as 32 hex digits, from the system's random source.
std::string NewToken();
// Whether `given` is the token; compares every character, so the time taken says nothing of
// how much of it was right.
bool TokenMatches(std::string_view token, std::string_view given);

inline constexpr int kMinWidthPx = 50;
inline constexpr int kMaxWidthPx = 8192;
inline constexpr double kMinWindowS = 5;
inline constexpr double kMaxWindowS = 600;

// width: whole pixels; window: seconds, 5 to 600.
Checked<View> CheckView(std::string_view width, std::string_view window);
// A setting as the command line takes it: "G8" or "4" for the gain.
Checked<std::int32_t> CheckSetting(const protocol::Setting& setting, std::string_view text);

}  // namespace gyrovane::serve
