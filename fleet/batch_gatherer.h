// One sensor's reads gathered into the batches a publisher sends: each batch at most 40 ms of
// samples, and as few batches as that allows. Every message costs the publisher, the network and
// the stream the same whatever its size (an encoding, a send, an ack, a record in the stream), so
// a batch is held until a sample comes that would make it span 40 ms, a read cut there when it
// must, or until it has waited too long for one (a sensor that stopped). A batch given up when
// the next read, as far apart as the last two, looked as if it would not fit went after one read
// of 20 ms as often as after two: a host's reads come a millisecond or two late or early, and two
// reads of 20 ms fill 40 ms but for a sample. Pure: the caller says what arrived and what time it
// is.
#pragma once

#include <cstdint>
#include <vector>

#include "sensor/stamper.h"

namespace gyrovane::fleet {

class BatchGatherer {
 public:
  using Samples = std::vector<sensor::StampedSample>;

  // A batch's samples span less than this from the first's estimated time to the last's.
  static constexpr std::int64_t kSpanUs = 40'000;
  // A batch held for longer than this after its first sample arrived is due whatever comes: its
  // 40 ms, and the 20 ms a sample may take from its read to the publisher (the sample clock
  // holds a read's samples until a later read settles their numbers, and the loop harvests
  // every 10 ms).
  static constexpr std::int64_t kHoldUs = 60'000;

  // Adds a read (samples in number order) and puts the batches it completes in `done`, oldest
  // first. A read is cut where a batch would span too long.
  void Add(const Samples& read, std::vector<Samples>& done);
  // Whether the batch held has waited its longest at `now_us` (on the samples' arrival clock).
  bool Due(std::int64_t now_us) const;
  // The batch held, given up, and nothing held after it.
  Samples Take();
  bool empty() const { return held_.empty(); }

 private:
  Samples held_;
};

}  // namespace gyrovane::fleet
