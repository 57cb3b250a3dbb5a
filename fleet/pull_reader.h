// A sensor's samples read back from the stream: its batches and the starts of its streams
// through durable pull consumers with explicit acks, then put in sample order however they were
// stored (a batch sent again after a leader's change may be stored after later ones), each
// sample once, with the gaps where samples are missing. Assemble is the pure part, tested from
// tables; Pull adds libnats.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/batch_payload.h"
#include "sensor/stamper.h"

namespace gyrovane::fleet {

// What a stream's start says of it, as the publisher wrote it on the events subject.
struct StreamFacts {
  std::uint64_t session = 0;
  std::int64_t start_utc_us = 0;
  std::string source;
  bool simulated = false;
  std::int32_t gain = 0, filter = 0, rate = 0;
  std::vector<std::pair<std::string, std::int32_t>> calibration;
};

// A stream's start from an events line; nullopt for any other line.
std::optional<StreamFacts> StreamFactsOfLine(std::string_view line);

// Which samples to give.
struct Selection {
  std::optional<std::int64_t> since_utc_us;  // taken at or after this time
  std::optional<std::uint64_t> session;      // only this stream
  std::optional<std::uint64_t> count;        // at most this many, the first
};

struct PulledSession {
  StreamFacts facts;  // the start's; only `session` when the start was not found
  bool facts_known = false;
  std::vector<sensor::StampedSample> samples;  // by number, each once; times in UTC
  // Where samples are missing: before `before`, `missing` of them. In front of a later
  // stream's first sample, the samples its rate would have given since the earlier one's last.
  std::vector<sensor::Gap> gaps;
};

// The sessions, oldest first, from batches in any order and any number of copies.
std::vector<PulledSession> Assemble(std::vector<Batch> batches,
                                    const std::vector<StreamFacts>& starts,
                                    const Selection& selection);

class PullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PullOptions {
  std::vector<std::string> servers;
  std::filesystem::path credentials;
  std::string serial;
  // The prefix the sensor's daemon published under; empty: any gyrovane.HOST.
  std::string prefix;
  Selection selection;
  // How long to wait for more messages once none come.
  std::chrono::milliseconds wait{1500};
  // How long a stream or a consumer may answer nothing before the pull gives up: a cluster that
  // lost a server elects new leaders for each in a few seconds, a new consumer's taking up to
  // ten on a busy machine.
  std::chrono::milliseconds patience{30000};
};

struct PullResult {
  std::vector<PulledSession> sessions;
  std::uint64_t messages = 0;     // read from the stream
  std::uint64_t undecodable = 0;  // not a batch: skipped
};

// Reads the sensor's messages from the stream. Throws PullError with words.
PullResult Pull(const PullOptions& options);

}  // namespace gyrovane::fleet
