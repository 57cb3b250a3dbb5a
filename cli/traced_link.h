// A link that tells the host about every call its ports make, as it happens: the operation by
// the name captures give it (OpenEx, SetDivisor, Write, GetQueueStatus, ...), what the call
// carried, and its status. The command-line host counts with it the bytes that really went out,
// and shows the calls with -v, so a user can see why a sensor does not answer without recording.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "link/link.h"

namespace gyrovane::cli {

struct LinkCall {
  link::Operation op = link::Operation::Open;
  link::Status status = link::status::kOk;
  // Open: the serial number; Write: the bytes the port accepted; Read: the bytes read.
  std::string_view bytes;
  // BytesQueued: the bytes waiting.
  std::uint32_t count = 0;
  // The set-up calls' arguments in words: "500000 baud", "8N1", "RTS/CTS".
  std::string setting;
};

// One call in words, as -v shows it: "Write T (1 byte): ok", "GetQueueStatus: 4, I/O error".
// Long reads are shortened.
std::string LinkCallInWords(const LinkCall& call);

// What a traced link's listener hears: every call, or every call but the queue's polls and the
// reads, which a stream makes a hundred times a second each: with nobody to show them to, they
// go straight to the port, at the cost of one test.
enum class Heard { EveryCall, AllButPollsAndReads };

class TracedLink final : public link::Link {
 public:
  using Listener = std::function<void(const LinkCall&)>;
  // `inner` outlives this link and its ports; `listener` hears the calls of both that `heard`
  // says.
  TracedLink(link::Link& inner, Listener listener, Heard heard = Heard::EveryCall);

  link::Status Open(std::string_view serial, std::unique_ptr<link::Port>* port) override;
  std::vector<link::DeviceInfo> ListDevices() override { return inner_.ListDevices(); }
  std::string LastError() const override { return inner_.LastError(); }

 private:
  link::Link& inner_;
  std::shared_ptr<Listener> listener_;  // shared with the ports, which may outlive a Session
  Heard heard_;
};

}  // namespace gyrovane::cli
