// The sensor layer's session as the command line runs it: the calls to the link traced (every
// call for -v, else all but the stream's polls and reads, to count the bytes that really went
// out), what the control says printed on stderr, Ctrl-C ending an open that waits, and failures
// as the command line's one last line and exit code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/traced_link.h"
#include "sensor/session.h"
#include "sensor/source.h"

namespace gyrovane::cli {

class Session {
 public:
  explicit Session(sensor::Source& source);

  // Opens the sensor and waits for its settings. Throws CommandError with one line that says
  // why when it cannot, or (exit 130) when Ctrl-C ends the wait.
  void Open();
  // Starts the stream; false when the control refused.
  bool Start() { return session_.Start(); }
  // Closes the sensor; a stream ends through the delayed close.
  void Close() { session_.Close(); }

  Gyrovane& control() { return session_.control(); }
  sensor::TickHost& host() { return session_.host(); }
  sensor::Source& source() { return session_.source(); }
  sensor::Session& layer() { return session_; }

  std::uint64_t errors() const { return session_.errors(); }
  // Bytes the link accepted from the control so far: what really went out.
  std::uint64_t bytes_written() const { return bytes_written_; }
  bool lost() const { return session_.lost(); }

 private:
  void OnLinkCall(const LinkCall& call);

  std::int64_t created_us_ = 0;
  std::uint64_t bytes_written_ = 0;
  bool interruptible_ = false;
  TracedLink link_;
  sensor::Session session_;
};

}  // namespace gyrovane::cli
