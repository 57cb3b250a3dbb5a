/*
 * Builds the names messages travel under by joining a prefix, a serial number and counters, and
 * takes a serial number back out of a subject. The builders check nothing, so a prefix should pass
 * PrefixProblem first.
 */
#include "fleet/subjects.h"

#include <unistd.h>

#include <cctype>
#include <climits>

namespace gyrovane::fleet {

namespace {

// The two bounds also refuse bytes above 127, whether char is signed or not.
bool TokenChar(char c) {
  return c > ' ' && c < 127 && c != '.' && c != '*' && c != '>';
}

std::string_view FirstToken(std::string_view prefix) {
  return prefix.substr(0, prefix.find('.'));
}

}  // namespace

// "web 1.lan" gives "gyrovane.web_1_lan".
std::string DefaultPrefix(std::string_view hostname) {
  std::string token;
  for (const char c : hostname) token.push_back(TokenChar(c) ? c : '_');
  if (token.empty()) token = "localhost";
  return "gyrovane." + token;
}

std::string ThisHostname() {
  // Zeroed and filled to one byte less than its size, so the name ends in a zero even if it was
  // cut.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

std::string PrefixProblem(std::string_view prefix) {
  if (prefix.empty()) return "the subject prefix is empty";
  // Characters since the last dot: "a..b" fails at its second dot, while "a." gets through the
  // loop and fails after it.
  std::size_t token = 0;
  for (const char c : prefix) {
    if (c == '.') {
      if (token == 0) return "the subject prefix has an empty token (two dots, or one at an end)";
      token = 0;
    } else if (!TokenChar(c)) {
      return "the subject prefix may hold no spaces, control characters or wildcards (* >)";
    } else {
      ++token;
    }
  }
  if (token == 0) return "the subject prefix ends in a dot";
  return {};
}

std::string SamplesSubject(std::string_view prefix, std::string_view serial) {
  return std::string(prefix) + "." + std::string(serial) + ".samples";
}

std::string EventsSubject(std::string_view prefix, std::string_view serial) {
  return std::string(prefix) + "." + std::string(serial) + ".events";
}

// Counts from the end because the prefix may hold dots itself: "gyrovane.host.S1.samples" gives
// "S1". The last token is not checked.
std::string SerialOfSubject(std::string_view subject) {
  const std::size_t last = subject.rfind('.');
  // A dot at 0 has nothing before it, and `last - 1` would wrap.
  if (last == std::string_view::npos || last == 0) return {};
  const std::size_t before = subject.rfind('.', last - 1);
  if (before == std::string_view::npos) return {};
  return std::string(subject.substr(before + 1, last - before - 1));
}

std::string StreamName(std::string_view prefix) {
  std::string name;
  for (const char c : FirstToken(prefix)) {
    // The character functions are undefined for negative values, hence the casts.
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    name.push_back(plain ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : '_');
  }
  return name;
}

std::string StreamSubjects(std::string_view prefix) {
  return std::string(FirstToken(prefix)) + ".>";
}

std::string BatchId(std::string_view serial, std::uint64_t session, std::uint64_t first) {
  return std::string(serial) + "." + std::to_string(session) + "." + std::to_string(first);
}

// The `e` stands where a batch id has its session number, so one serial's events and batches
// cannot share an id.
std::string EventId(std::string_view serial, std::uint64_t publisher, std::uint64_t n) {
  return std::string(serial) + ".e." + std::to_string(publisher) + "." + std::to_string(n);
}

}  // namespace gyrovane::fleet
