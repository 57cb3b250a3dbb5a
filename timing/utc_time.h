// Times of day in UTC as ISO 8601 text ("2026-12-16T10:31:02.123456Z"), for the files people and
// other programs read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gyrovane::timing {

// Microseconds since 1970-01-01T00:00:00Z, written with all six decimals.
std::string FormatUtc(std::int64_t utc_us);

// Reads what FormatUtc writes; the fraction may have 0 to 6 digits. nullopt for anything else.
std::optional<std::int64_t> ParseUtc(std::string_view text);

}  // namespace gyrovane::timing
