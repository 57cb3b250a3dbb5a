// A sensor's samples read back from a NATS JetStream stream that daemons publish to, through the
// fleet library's pull reader on libnats, as the package's rows. Where the extension is built
// without libnats, Pull throws std::runtime_error saying so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/src/file_readers.h"

namespace gyrovane::python {

struct PullRequest {
  std::string serial;
  std::vector<std::string> servers;
  std::string credentials;  // a .creds file, or empty
  std::string prefix;       // empty: any gyrovane.HOST
  std::optional<std::int64_t> since_utc_us;
  std::optional<std::uint64_t> session;
  std::optional<std::uint64_t> count;
};

struct PulledSamples {
  std::size_t count = 0;
  std::vector<FileGap> gaps;  // by row index, across the streams in order
  std::string serial;
  bool simulated = false;
  std::string source;
  std::int64_t utc_start_us = 0;  // the times count from the first stream's start
  std::vector<std::uint64_t> sessions;
  std::int32_t gain = 0, filter = 0, rate = 0;
};

// Whether this build reads from NATS at all.
bool CanPull();

// Throws std::runtime_error with the reader's words (no server, no stream, no samples).
PulledSamples Pull(const PullRequest& request, RowSink& sink);

}  // namespace gyrovane::python
