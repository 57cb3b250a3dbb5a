// A connection to a gyrovane daemon's socket, from any host: the greeting checked, requests sent
// as lines, and the daemon's objects read one at a time with a wait that a caller bounds. A
// request that expects an answer is matched to it by its id; the objects that came before the
// answer are kept, in order, for the next reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sensor/runner.h"

namespace gyrovane::remote {

using Json = nlohmann::json;

// A sensor as the daemon lists it (DEVICES).
struct DaemonSensor {
  std::string serial;
  std::string state;  // "opening", "streaming", "lost", "failed"
  std::string description;
  bool simulated = false;
  std::uint64_t session = 0;
  std::optional<sensor::SensorInfo> info;  // once the daemon has read it
  std::string message;                     // why it is lost or failed
};

// The sensor's settings and calibration as the daemon's objects carry them (a device of DEVICES,
// or SETTINGS); `serial` and `simulated` come from beside them.
sensor::SensorInfo SensorInfoOf(const Json& settings, const Json& calibration,
                                const std::string& serial, bool simulated);

class DaemonClient {
 public:
  // Connects to the daemon at `socket` and reads its greeting. Null when no daemon answers
  // there: no socket, nobody listening, or no greeting within `greeting_wait`. Throws
  // sensor::Failure (Open) for a daemon of another protocol version.
  static std::unique_ptr<DaemonClient> Connect(
      const std::filesystem::path& socket,
      std::chrono::milliseconds greeting_wait = std::chrono::milliseconds(2000));
  // The first daemon that answers at the places a client looks (wire.h ClientSockets).
  static std::unique_ptr<DaemonClient> ConnectHere();
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  // The greeting's offset from the daemon's clock to UTC, in microseconds.
  std::int64_t utc_offset_us() const { return utc_offset_us_; }

  // Sends one request; its id, given one of the client's own.
  std::uint64_t Send(Json request);
  // Sends a request and waits up to `wait` for its answer (the object with its id), which it
  // returns; an ERROR answer throws sensor::Failure of the kind it names. The objects read on
  // the way are kept for Next.
  Json Ask(Json request, std::chrono::milliseconds wait = std::chrono::milliseconds(10'000));
  // The next object, waiting up to `wait`; nullopt when none came. Throws sensor::Failure
  // (Lost) once the daemon has closed the connection.
  std::optional<Json> Next(std::chrono::milliseconds wait);
  bool closed() const { return fd_ < 0; }

  // The sensors the daemon owns.
  std::vector<DaemonSensor> Devices();

 private:
  DaemonClient(int fd, std::filesystem::path socket);
  // Reads what the socket holds into the buffer, waiting up to `wait` for the first byte; false
  // when nothing came.
  bool Fill(std::chrono::milliseconds wait);
  std::optional<Json> TakeLine();
  [[noreturn]] void Gone();

  int fd_ = -1;
  std::filesystem::path socket_;
  std::string buffer_;
  std::deque<Json> kept_;
  std::uint64_t next_id_ = 1;
  std::int64_t utc_offset_us_ = 0;
};

}  // namespace gyrovane::remote
