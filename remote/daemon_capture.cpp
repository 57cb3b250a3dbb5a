/*
 * Writes a remote sensor's raw events to a stream as a capture, with times counted from the open
 * event. The constructor writes the header, WriteUntil moves events through a queue up to a given
 * time, and End adds the closing records.
 */
#include "remote/daemon_capture.h"

#include <chrono>
#include <utility>

#include "control/protocol.h"

namespace gyrovane::remote {

namespace {

constexpr std::chrono::milliseconds kReadWait{1000};

}  // namespace

DaemonCapture::DaemonCapture(RemoteSensor& sensor, std::ostream& out, const capture::Capture& meta)
    : sensor_(sensor), out_(out) {
  capture::WriteCaptureHeader(out_, meta);
}

void DaemonCapture::Put(capture::CaptureEvent e) {
  // Needs open_us_ set: with the open at 5000000, an event at 5200000 is written at 200000.
  e.t_us -= *open_us_;
  capture::WriteCaptureEvent(out_, e);
}

void DaemonCapture::WriteUntil(std::int64_t until_us) {
  for (capture::CaptureEvent& e : sensor_.TakeRaw(until_us, kReadWait)) {
    entries_.push_back(std::move(e));
  }
  // Later events stay queued for the next call.
  while (!entries_.empty() && entries_.front().t_us <= until_us) {
    capture::CaptureEvent e = std::move(entries_.front());
    entries_.pop_front();
    if (!open_us_) {
      // Anything before the open has no zero to count from and is dropped.
      if (e.kind != capture::CaptureEvent::Kind::Open) continue;
      open_us_ = e.t_us;
    }
    const bool start = e.kind == capture::CaptureEvent::Kind::Write &&
                       e.bytes == protocol::Bytes(protocol::kStartStream);
    const std::int64_t t_us = e.t_us;
    Put(std::move(e));
    // The real-time clock's reading as the daemon took it at the stream's start, beside the
    // start command, for the replay's UTC times.
    if (start && !utc_written_) {
      if (const auto utc = sensor_.StreamUtcStartUs()) {
        capture::CaptureEvent u;
        u.kind = capture::CaptureEvent::Kind::Utc;
        u.t_us = t_us;
        // Shifted to the command's own moment: sent 300 us before the stream's start, it gets the
        // start's UTC less 300.
        u.utc_us = *utc + (t_us - sensor_.StreamStartUs());
        Put(u);
      }
      // Set even without a reading, so only the first start command asks.
      utc_written_ = true;
    }
  }
}

void DaemonCapture::End(std::uint64_t kept, std::int64_t last_arrival_us) {
  WriteUntil(last_arrival_us);
  if (!open_us_) return;
  capture::CaptureEvent stop;
  stop.kind = capture::CaptureEvent::Kind::Stop;
  stop.count = kept;
  stop.t_us = last_arrival_us;
  Put(stop);
  capture::CaptureEvent close;
  close.kind = capture::CaptureEvent::Kind::Close;
  close.t_us = last_arrival_us;
  Put(close);
}

}  // namespace gyrovane::remote
