/*
 * Works out candidate socket paths from the environment, turns microseconds into decimal seconds
 * and back, and finds a failure's kind from its name.
 */
#include "remote/wire.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace gyrovane::remote {

std::filesystem::path UserSocket(const std::filesystem::path& runtime_dir) {
  return runtime_dir / "gyrovane" / "daemon.sock";
}

std::vector<std::filesystem::path> ClientSockets(std::string_view variable,
                                                 std::string_view runtime_dir) {
  if (!variable.empty()) return {std::filesystem::path(variable)};
  std::vector<std::filesystem::path> out;
  if (!runtime_dir.empty()) out.push_back(UserSocket(runtime_dir));
  out.emplace_back(kSystemSocket);
  return out;
}

std::vector<std::filesystem::path> ClientSocketsHere() {
  // An unset variable comes back as null, which a string_view cannot be built from, so unset and
  // empty are treated alike.
  const char* variable = std::getenv(kSocketVariable);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return ClientSockets(variable ? variable : "", runtime ? runtime : "");
}

std::string Seconds(std::int64_t us) {
  const char* sign = us < 0 ? "-" : "";
  // Negating the lowest int64 would overflow, so one is added before the sign flips and put back
  // unsigned: -250000 gives 249999 + 1, printed as -0.250000.
  const std::uint64_t magnitude =
      us < 0 ? static_cast<std::uint64_t>(-(us + 1)) + 1 : static_cast<std::uint64_t>(us);
  return fmt::format("{}{}.{:06}", sign, magnitude / 1'000'000, magnitude % 1'000'000);
}

std::int64_t Microseconds(double seconds) {
  return std::llround(seconds * 1e6);
}

std::optional<sensor::FailureKind> FailureKindOf(std::string_view name) {
  using K = sensor::FailureKind;
  // A new kind must be added here too, or its name reads back as nullopt.
  for (K kind : {K::NotFound, K::Ambiguous, K::BadRequest, K::Open, K::Timeout, K::Command, K::Lost,
                 K::Overflow, K::Closed}) {
    if (sensor::FailureKindName(kind) == name) return kind;
  }
  return std::nullopt;
}

}  // namespace gyrovane::remote
