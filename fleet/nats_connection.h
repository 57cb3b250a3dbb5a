// A connection to a NATS cluster through Debian's libnats, with its JetStream context: the one
// way the publisher and the pull reader reach a server, and libnats' failures in words.
#pragma once

#include <nats/nats.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace gyrovane::fleet {

// What a connection could not do, in words fit for a person: "cannot reach NATS at URL,...:
// WHY" or "cannot use JetStream: WHY".
class NatsError : public std::runtime_error {
 public:
  NatsError(const std::string& words, bool reached)
      : std::runtime_error(words), reached_(reached) {}
  // Whether a server answered (and JetStream could not be used), or none did.
  bool reached() const { return reached_; }

 private:
  bool reached_;
};

struct NatsConnectOptions {
  std::vector<std::string> servers;   // nats://host:port, one or more of one cluster
  std::filesystem::path credentials;  // a .creds file, or empty
  std::string name;                   // how the server lists this client; empty: unnamed
  int timeout_ms = 2000;              // for the first connection
  // Once connected, libnats reconnects by itself to any server of the cluster this often (-1:
  // for ever), so far apart.
  int max_reconnect = -1;
  int reconnect_wait_ms = 250;
};

class NatsConnection {
 public:
  // Connects to one of the servers and makes the JetStream context with `js_options` (null:
  // libnats' own). Throws NatsError.
  NatsConnection(const NatsConnectOptions& options, jsOptions* js_options);
  ~NatsConnection();
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  natsConnection* nc() const { return nc_; }
  jsCtx* js() const { return js_; }
  // A new JetStream context in place of the old, with the same options: libnats keeps every
  // message published asynchronously until it is answered, and one never answered (sent as a
  // server went) only until its context goes. Answers to the old context's messages are lost.
  void RenewJetStream();
  // Whether it is connected now (not reconnecting, not closed).
  bool connected() const;

 private:
  void Close();

  jsOptions js_options_{};
  bool has_js_options_ = false;
  natsOptions* options_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// What libnats says went wrong: the status in words, the detail it kept when it says more, and
// JetStream's error code when there is one.
std::string NatsWords(natsStatus s, jsErrCode code = static_cast<jsErrCode>(0));
// The servers as one comma-separated list.
std::string ServerList(const std::vector<std::string>& servers);

}  // namespace gyrovane::fleet
