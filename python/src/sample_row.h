// One sample as the package hands it to NumPy: the packed layout of the structured dtype
// gyrovane.SAMPLE_DTYPE, so a block of rows becomes an array with one copy.
#pragma once

#include <cstdint>

namespace gyrovane::python {

#pragma pack(push, 1)
struct SampleRow {
  std::uint64_t sample;    // from 1 at the stream's start
  double time_s;           // when the sample was taken (for now: when it arrived)
  double arrival_s;        // when the host decoded it, from the stream's start
  std::int16_t values[7];  // gyro x y z, accel x y z, temperature, in counts
};
#pragma pack(pop)
static_assert(sizeof(SampleRow) == 38, "the dtype in gyrovane/_samples.py is 38 bytes a row");

// A pause in the arrivals longer than the output rate and the host's batching explain: before
// the sample numbered `sample`, nothing arrived for `seconds`.
struct Gap {
  std::uint64_t sample;
  double seconds;
};

}  // namespace gyrovane::python
