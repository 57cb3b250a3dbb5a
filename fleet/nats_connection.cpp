/*
 * Opens a NATS connection with its JetStream context and turns libnats' status codes into readable
 * text. The constructor builds options, connection and context in that order, and a failure on the
 * way releases what exists before NatsError is thrown. RenewJetStream swaps only the context,
 * while Close takes all three down.
 */
#include "fleet/nats_connection.h"

#include <fmt/format.h>

namespace gyrovane::fleet {

NatsConnection::NatsConnection(const NatsConnectOptions& options, jsOptions* js_options) {
  std::vector<const char*> servers;
  for (const std::string& s : options.servers) servers.push_back(s.c_str());
  // Each later step runs only while s is NATS_OK, so s ends up holding the first failure.
  natsStatus s = natsOptions_Create(&options_);
  if (s == NATS_OK) {
    s = natsOptions_SetServers(options_, servers.data(), static_cast<int>(servers.size()));
  }
  if (s == NATS_OK && !options.credentials.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(options_, options.credentials.c_str(), nullptr);
  }
  if (s == NATS_OK && !options.name.empty())
    s = natsOptions_SetName(options_, options.name.c_str());
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options_, options.max_reconnect);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(options_, options.reconnect_wait_ms);
  if (s == NATS_OK) s = natsOptions_SetTimeout(options_, options.timeout_ms);
  if (s == NATS_OK) s = natsConnection_Connect(&nc_, options_);
  if (s != NATS_OK) {
    // The words are built before Close(), whose own libnats calls could replace the last error.
    // Close() is called here because a constructor that throws never gets its destructor run.
    const std::string words =
        fmt::format("cannot reach NATS at {}: {}", ServerList(options.servers), NatsWords(s));
    Close();
    throw NatsError(words, false);
  }
  if (js_options != nullptr) {
    // A shallow copy, kept for RenewJetStream: whatever its pointers refer to must outlive this
    // object.
    js_options_ = *js_options;
    has_js_options_ = true;
  }
  s = natsConnection_JetStream(&js_, nc_, js_options);
  if (s != NATS_OK) {
    const std::string words = "cannot use JetStream: " + NatsWords(s);
    Close();
    throw NatsError(words, true);
  }
}

void NatsConnection::RenewJetStream() {
  jsCtx* renewed = nullptr;
  if (natsConnection_JetStream(&renewed, nc_, has_js_options_ ? &js_options_ : nullptr) !=
      NATS_OK) {
    return;  // the old one serves on
  }
  // The old context goes only once the new one exists, so js_ stays usable on failure. A pointer
  // taken from js() earlier is invalid from here on.
  jsCtx_Destroy(js_);
  js_ = renewed;
}

NatsConnection::~NatsConnection() {
  Close();
}

void NatsConnection::Close() {
  // The context goes before the connection it was made from. The null checks let this run after a
  // constructor that got only part of the way.
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
  if (options_ != nullptr) natsOptions_Destroy(options_);
  js_ = nullptr;
  nc_ = nullptr;
  options_ = nullptr;
}

bool NatsConnection::connected() const {
  return nc_ != nullptr && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

std::string NatsWords(natsStatus s, jsErrCode code) {
  std::string words = natsStatus_GetText(s);
  natsStatus last = NATS_OK;
  // libnats keeps its last error per thread, so this must run on the thread whose call failed,
  // before another libnats call there.
  const char* detail = nats_GetLastError(&last);
  if (detail != nullptr && *detail != '\0' && words.find(detail) == std::string::npos) {
    words += std::string(": ") + detail;
  }
  if (code != 0) words += fmt::format(" (error {})", static_cast<int>(code));
  return words;
}

std::string ServerList(const std::vector<std::string>& servers) {
  std::string out;
  for (const std::string& s : servers) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace gyrovane::fleet
