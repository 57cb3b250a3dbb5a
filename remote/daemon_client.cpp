/*
 * Talks to a daemon in JSON objects, one to a line, over a Unix stream socket. Connect hands out a
 * client once a VERSION object with the expected major number has come. Fill moves bytes from the
 * socket into buffer_, TakeLine cuts whole lines out of it, and Next and Ask return the parsed
 * objects. What Ask reads before its own answer goes to kept_, which Next empties first, so the
 * order of arrival holds. A connection found closed ends in Gone, which throws Lost. Nothing here
 * locks: threads that share a client must take turns.
 */
#include "remote/daemon_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/gyrovane.h"
#include "control/protocol.h"
#include "link/text.h"
#include "remote/wire.h"
#include "sensor/failure.h"

namespace gyrovane::remote {

namespace {

using Steady = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as a wait without end: a deadline passed 5
// ms ago gives 0, not -5.
std::chrono::milliseconds Left(Steady::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

sensor::SensorInfo SensorInfoOf(const Json& settings, const Json& calibration,
                                const std::string& serial, bool simulated) {
  sensor::SensorInfo info;
  info.serial = serial;
  info.simulated = simulated;
  info.backend = simulated ? link::Backend::Simulated : link::Backend::Auto;
  // Finds a setting's code by comparing its name with that of each code from 0 up to the maximum.
  // A missing, non-text or unknown name gives 0, so a 0 can also mean that the daemon said nothing
  // usable.
  const auto setting = [&](const char* key, const protocol::Setting& s) -> std::int32_t {
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return 0;
    const std::string name = it->get<std::string>();
    for (std::int32_t v = 0; v <= s.max(); ++v) {
      if (s.Name(v) == name) return v;
    }
    return 0;
  };
  info.gain = setting("gain", protocol::kGain);
  info.filter = setting("filter", protocol::kFilter);
  info.rate = setting("rate", protocol::kRate);
  // In the sensor's order, as a direct open lists them: a JSON object keeps none.
  if (calibration.is_object()) {
    for (const Gyrovane::PublicField& f : Gyrovane::CalibrationFields()) {
      const std::string name = link::ToUtf8(f.name);
      const auto it = calibration.find(name);
      // A field that the daemon left out, or sent as something other than an integer, is left out
      // here too, so the list may be shorter than the sensor's.
      if (it != calibration.end() && it->is_number_integer()) {
        info.calibration.emplace_back(name, it->get<std::int32_t>());
      }
    }
  }
  return info;
}

DaemonClient::DaemonClient(int fd, std::filesystem::path socket)
    : fd_(fd), socket_(std::move(socket)) {}

DaemonClient::~DaemonClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<DaemonClient> DaemonClient::Connect(const std::filesystem::path& socket,
                                                    std::chrono::milliseconds greeting_wait) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The address needs room for the closing zero: where sun_path holds 108 bytes, a path of 107
  // fits and one of 108 is refused.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return nullptr;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return nullptr;
  }
  // The client owns the descriptor from here on, so each return or throw below closes it through
  // the destructor.
  std::unique_ptr<DaemonClient> client(new DaemonClient(fd, socket));
  try {
    const auto until = Steady::now() + greeting_wait;
    for (;;) {
      // One deadline covers the whole greeting: objects of another class are dropped and do not
      // extend it.
      std::optional<Json> j = client->Next(Left(until));
      if (!j) return nullptr;
      if (j->value("class", "") != "VERSION") continue;
      const int major = j->value("proto_major", 0);
      // A greeting that names no major version reads as 0 and is compared like any other.
      if (major != kProtoMajor) {
        throw sensor::Failure(
            sensor::FailureKind::Open,
            "the gyrovane daemon at " + path + " speaks protocol " + std::to_string(major) +
                ", this program " + std::to_string(kProtoMajor) +
                "; update one of them, or add --direct to open the sensor without it");
      }
      if (const auto it = j->find("utc_offset"); it != j->end() && it->is_number()) {
        client->utc_offset_us_ = Microseconds(it->get<double>());
      }
      return client;
    }
  } catch (const sensor::Failure& f) {
    // Open is the version mismatch thrown above, which the user has to hear about.
    if (f.kind() == sensor::FailureKind::Open) throw;
    return nullptr;  // it closed before greeting: no daemon to speak of
  }
}

std::unique_ptr<DaemonClient> DaemonClient::ConnectHere() {
  // A place without an answer leads on to the next one, but a daemon of another protocol version
  // throws and ends the search.
  for (const std::filesystem::path& place : ClientSocketsHere()) {
    if (auto client = Connect(place)) return client;
  }
  return nullptr;
}

void DaemonClient::Gone() {
  if (fd_ >= 0) ::close(fd_);
  // Marked closed before the throw, so that closed() is true for whoever catches it and the
  // destructor does not close the same number twice.
  fd_ = -1;
  throw sensor::Failure(sensor::FailureKind::Lost,
                        "the gyrovane daemon at " + socket_.string() + " closed the connection");
}

std::uint64_t DaemonClient::Send(Json request) {
  if (fd_ < 0) Gone();
  const std::uint64_t id = next_id_++;
  // Replaces an id the caller may have set, as Ask finds its answer by this one.
  request["id"] = id;
  // dump() escapes line breaks inside strings, so the one added here is the only one in the line.
  const std::string line = request.dump() + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    // The socket may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error here instead of a SIGPIPE that could end the program.
    const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The result of the wait does not matter: the send is tried again either way.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) Gone();
    done += static_cast<std::size_t>(n);
  }
  return id;
}

bool DaemonClient::Fill(std::chrono::milliseconds wait) {
  if (fd_ < 0) Gone();
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char chunk[65536];
  // The socket itself is blocking, so without MSG_DONTWAIT a readiness that proves empty would
  // hold the caller beyond `wait`.
  const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
  // Zero bytes on a stream socket mean that the other end has closed it.
  if (n == 0) Gone();
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    Gone();
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<Json> DaemonClient::TakeLine() {
  for (;;) {
    const std::size_t nl = buffer_.find('\n');
    // Part of a line stays in the buffer until Fill brings the rest.
    if (nl == std::string::npos) return std::nullopt;
    // Parsing without exceptions gives a discarded value for a malformed line; it is no object, so
    // the loop passes over it.
    Json j = Json::parse(std::string_view(buffer_).substr(0, nl), nullptr, false);
    buffer_.erase(0, nl + 1);
    if (j.is_object()) return j;
  }
}

std::optional<Json> DaemonClient::Next(std::chrono::milliseconds wait) {
  if (!kept_.empty()) {
    Json j = std::move(kept_.front());
    kept_.pop_front();
    return j;
  }
  const auto until = Steady::now() + wait;
  for (;;) {
    // Looked at before the descriptor, so that whole lines received before a close are still
    // handed out.
    if (auto j = TakeLine()) return j;
    if (fd_ < 0) Gone();
    // Fill is tried before the clock is looked at, so a wait of 0 still reads what has already
    // arrived.
    if (!Fill(Left(until)) && Steady::now() >= until) return std::nullopt;
  }
}

Json DaemonClient::Ask(Json request, std::chrono::milliseconds wait) {
  const std::string cls = request.value("class", "");
  const std::uint64_t id = Send(std::move(request));
  const auto until = Steady::now() + wait;
  for (;;) {
    std::optional<Json> j = TakeLine();
    if (!j) {
      if (!Fill(Left(until)) && Steady::now() >= until) {
        throw sensor::Failure(
            sensor::FailureKind::Timeout,
            "the gyrovane daemon at " + socket_.string() + " did not answer " + cls + " in time");
      }
      continue;
    }
    const auto it = j->find("id");
    // Objects without an id, and late answers to a request that had timed out, are not this answer
    // and wait for Next.
    if (it == j->end() || !it->is_number_unsigned() || it->get<std::uint64_t>() != id) {
      kept_.push_back(std::move(*j));
      continue;
    }
    if (j->value("class", "") == "ERROR") {
      const auto kind = FailureKindOf(j->value("kind", ""));
      // A kind that this program does not know is thrown as Command.
      throw sensor::Failure(kind.value_or(sensor::FailureKind::Command), j->value("message", ""));
    }
    return std::move(*j);
  }
}

std::vector<DaemonSensor> DaemonClient::Devices() {
  const Json answer = Ask(Json{{"class", "DEVICES"}});
  std::vector<DaemonSensor> out;
  for (const Json& d : answer.value("devices", Json::array())) {
    DaemonSensor s;
    s.serial = d.value("serial", "");
    s.state = d.value("state", "");
    s.description = d.value("description", "");
    s.simulated = d.value("simulated", false);
    s.session = d.value("session", std::uint64_t{0});
    s.message = d.value("message", "");
    // Without settings `info` stays empty, which tells a sensor not read yet from one whose codes
    // are all 0.
    if (const auto it = d.find("settings"); it != d.end()) {
      s.info = SensorInfoOf(*it, d.value("calibration", Json::object()), s.serial, s.simulated);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace gyrovane::remote
