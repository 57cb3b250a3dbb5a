// "Did you mean": the known name closest to a mistyped one, for unknown commands and options.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gyrovane::cli {

// The name in `names` that `typed` most likely meant: one a typing slip or two away (a letter
// left out, added, changed, or two swapped; fewer for short names), or the only name that
// `typed` begins. nullopt when none is close or two are equally close.
std::optional<std::string> ClosestName(std::string_view typed,
                                       const std::vector<std::string>& names);

}  // namespace gyrovane::cli
