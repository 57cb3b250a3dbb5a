// Durations as people type them: "3", "3s", "250ms", "1.5s", "2m", "1h".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace gyrovane::timing {

// Microseconds, or nullopt for a text that is not a duration (negative, or beyond 30 years).
std::optional<std::int64_t> ParseDurationUs(std::string_view text);

}  // namespace gyrovane::timing
