// What a fleet publisher takes from the program that owns the sensors: each stream's start, its
// batches of stamped samples and the lines that tell what happened around them, in the order
// they happened. The daemon hands these on from its loop as it hands them to its clients; an
// implementation must return at once (it never holds the loop up, and so never the sensors).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/runner.h"
#include "sensor/stamper.h"

namespace gyrovane::fleet {

// A stream's beginning: its time 0 on the owner's clock, and what a sample file says of it.
struct StreamStart {
  std::string serial;
  std::int64_t start_us = 0;  // on the owner's clock, as the samples' times are
  std::string source;         // how the sensor is reached, in words
  bool simulated = false;
  sensor::SensorInfo info;  // the settings and calibration in force
};

class SampleFeed {
 public:
  virtual ~SampleFeed() = default;
  // A stream began: the samples from here on, until the next start, are its.
  virtual void StreamStarted(const StreamStart& start) = 0;
  // A batch of the running stream's samples, in number order.
  virtual void Samples(const std::string& serial,
                       const std::vector<sensor::StampedSample>& samples) = 0;
  // A line about the sensor (a JSON object with a `class`, daemon/PROTOCOL.md's words): settings
  // changed, records lost, a stream's end, the sensor lost or back, a notice.
  virtual void Event(const std::string& serial, std::string_view line) = 0;
  // The loop has handed on all that one harvest of every sensor brought (every 10 ms or so): the
  // moment to send what was gathered, once for all the sensors rather than once for each batch.
  virtual void Pumped() {}
};

}  // namespace gyrovane::fleet
