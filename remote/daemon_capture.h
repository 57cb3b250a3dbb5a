// A capture file made through a gyrovane daemon from the traffic of its sensor's link (the RAW
// entries), as a direct recording of the same stream would have made it: the entries from the
// open of the stream that was started again for it, their times counted from that open, the
// real-time clock's reading beside the start command, then the stop and the close. The entries
// travel apart from the samples: each is written once the samples that came in it are kept, so
// that the capture ends where the samples kept beside it end.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>

#include "capture/capture_file.h"
#include "remote/remote_sensor.h"

namespace gyrovane::remote {

class DaemonCapture {
 public:
  // Writes the capture's header to `out`. The sensor's link entries are to be watched and its
  // stream started again after this (RemoteSensor::WatchRaw, Restart).
  DaemonCapture(RemoteSensor& sensor, std::ostream& out, const capture::Capture& meta);

  // Writes the entries up to `until_us` on the daemon's clock (the arrival of the last sample
  // kept), waiting up to a second for the read that brought it, which may still be on its way.
  void WriteUntil(std::int64_t until_us);
  // Writes the entries up to `last_arrival_us`, then the stop of a stream that kept `kept`
  // samples and the close. Nothing when the open never came.
  void End(std::uint64_t kept, std::int64_t last_arrival_us);

 private:
  void Put(capture::CaptureEvent e);

  RemoteSensor& sensor_;
  std::ostream& out_;
  std::deque<capture::CaptureEvent> entries_;
  std::optional<std::int64_t> open_us_;
  bool utc_written_ = false;
};

}  // namespace gyrovane::remote
