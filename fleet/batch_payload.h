// What one message on a fleet's samples subject holds: a batch of one sensor's stamped samples,
// as compact little-endian binary (fleet/PAYLOAD_FORMAT.md says why binary and lays it out).
// Pure functions: the publisher encodes a batch once, the pull reader decodes it, and neither
// knows of the other's machine, so every time travels as UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/stamper.h"

namespace gyrovane::fleet {

// The payload's first four bytes, and its layout's version after them.
inline constexpr std::string_view kBatchMagic = "GYVB";
inline constexpr std::uint8_t kBatchVersion = 1;
// The fixed header's size, and each row's.
inline constexpr std::size_t kBatchHeaderBytes = 4 + 1 + 1 + 2 + 8 + 8 + 8 + 4 + 8 + 8;
inline constexpr std::size_t kBatchRowBytes = 4 + 4 + 4 + 7 * 4;

// A batch of samples of one stream. The samples' times are UTC in microseconds since 1970, and
// their numbers are the stream's own (from 1, jumping where records were lost).
struct Batch {
  std::string serial;
  // The stream's id: unique for this serial across every run of every daemon that owns it.
  std::uint64_t session = 0;
  // UTC of the stream's time 0 (its first sample's read), so a reader gives times from its
  // start as `gyrovane stream` does.
  std::int64_t start_utc_us = 0;
  std::vector<sensor::StampedSample> samples;

  bool operator==(const Batch&) const;
};

// The batch as the bytes of a message. Samples must be in number order, with numbers, times and
// arrivals within 2^31 of the first's (a batch spans 40 ms); throws std::invalid_argument when
// they are not, and for an empty batch or a serial longer than 255 bytes.
std::string EncodeBatch(const Batch& batch);

// The batch a message holds, or nullopt with `error` saying what is wrong with it.
std::optional<Batch> DecodeBatch(std::string_view bytes, std::string* error = nullptr);

}  // namespace gyrovane::fleet
