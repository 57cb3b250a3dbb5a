#pragma once

#include <string_view>

namespace gyrovane {

// Leading and trailing spaces (code 32) only: tabs and other white space are part of the text.
inline std::u16string_view TrimSpaces(std::u16string_view t) {
  const auto first = t.find_first_not_of(u' ');
  if (first == std::u16string_view::npos) return {};
  const auto last = t.find_last_not_of(u' ');
  return t.substr(first, last - first + 1);
}

}  // namespace gyrovane
