// The facts of the daemon's protocol (daemon/PROTOCOL.md) that both ends share: the daemon that
// writes its objects and the client that reads them. The version, the longest request, how a
// time is written, where the socket is, and a failure's kind by its name. Nothing here opens a
// socket or knows JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/failure.h"

namespace gyrovane::remote {

inline constexpr int kProtoMajor = 1;
inline constexpr int kProtoMinor = 2;
// The longest request line the daemon reads; a longer one is answered with an error and skipped.
inline constexpr std::size_t kMaxRequestBytes = 4096;

// The system service's socket, and the group that may use it.
inline constexpr char kSystemSocket[] = "/run/gyrovane/daemon.sock";
inline constexpr char kSocketGroup[] = "gyrovane";
inline constexpr char kSocketVariable[] = "GYROVANE_SOCKET";

// A user's daemon's socket in the user's runtime folder.
std::filesystem::path UserSocket(const std::filesystem::path& runtime_dir);

// Where a client looks for a daemon, in order: GYROVANE_SOCKET alone where it is set; else the
// user's daemon (where XDG_RUNTIME_DIR is set), then the system service.
std::vector<std::filesystem::path> ClientSockets(std::string_view variable,
                                                 std::string_view runtime_dir);
// The same from this process's environment.
std::vector<std::filesystem::path> ClientSocketsHere();

// Microseconds as seconds with six decimals: 12.000345, -0.250000.
std::string Seconds(std::int64_t us);
// Seconds as the protocol writes them, back in microseconds.
std::int64_t Microseconds(double seconds);

// The kind a failure's name ("not_found", sensor::FailureKindName) stands for; nullopt for a
// name this version does not know.
std::optional<sensor::FailureKind> FailureKindOf(std::string_view name);

}  // namespace gyrovane::remote
