// One sample as the package hands it to NumPy: the packed layout of the structured dtype
// gyrovane.SAMPLE_DTYPE, so a block of rows becomes an array with one copy.
#pragma once

#include <cstdint>

#include "control/records.h"

namespace gyrovane::python {

#pragma pack(push, 1)
struct SampleRow {
  std::uint64_t sample;    // from 1 at the stream's start
  double time_s;           // when it was taken, as the sample-time estimator puts it
  double arrival_s;        // when the host decoded it, from the stream's start
  std::int16_t values[7];  // gyro x y z, accel x y z, temperature, in counts
};
#pragma pack(pop)
static_assert(sizeof(SampleRow) == 38, "the dtype in gyrovane/_samples.py is 38 bytes a row");

// The row of sample number `sample`, read at `t_s`: both of its times are the arrival until the
// sample-time estimator gives `time_s` its estimate.
inline SampleRow RowOf(std::uint64_t sample, double t_s, const records::Sample& s) {
  return {sample,
          t_s,
          t_s,
          {static_cast<std::int16_t>(s.gyro_x), static_cast<std::int16_t>(s.gyro_y),
           static_cast<std::int16_t>(s.gyro_z), static_cast<std::int16_t>(s.accel_x),
           static_cast<std::int16_t>(s.accel_y), static_cast<std::int16_t>(s.accel_z),
           static_cast<std::int16_t>(s.temp)}};
}

}  // namespace gyrovane::python
