#include "cli/suggestion.h"

#include <algorithm>
#include <cctype>

namespace gyrovane::cli {

namespace {

char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Edits between a and b, a swap of two neighbours counting as one (optimal string alignment).
std::size_t Distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) &&
          Lower(a[i - 2]) == Lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

// Dashes are not part of what an option's name is typed as.
std::string_view Bare(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return s;
}

}  // namespace

std::optional<std::string> ClosestName(std::string_view typed,
                                       const std::vector<std::string>& names) {
  const std::string_view bare = Bare(typed);
  if (bare.empty()) return std::nullopt;
  // Short names tolerate one slip; from six letters on, two.
  const std::size_t allowed = bare.size() >= 6 ? 2 : 1;
  std::optional<std::string> best;
  // One or two letters are too few to guess from: -v is not a slip for -h.
  std::size_t best_distance = bare.size() < 3 ? 0 : allowed + 1;
  bool tie = false;
  for (const std::string& name : names) {
    const std::size_t d = Distance(bare, Bare(name));
    if (d < best_distance) {
      best = name;
      best_distance = d;
      tie = false;
    } else if (d == best_distance && best && *best != name) {
      tie = true;
    }
  }
  if (best && !tie) return best;
  // An abbreviation: the only name that begins with what was typed.
  if (bare.size() < 2) return std::nullopt;
  std::optional<std::string> prefix_of;
  for (const std::string& name : names) {
    const std::string_view candidate = Bare(name);
    if (candidate.size() > bare.size() && candidate.substr(0, bare.size()) == bare) {
      if (prefix_of) return std::nullopt;
      prefix_of = name;
    }
  }
  return prefix_of;
}

}  // namespace gyrovane::cli
