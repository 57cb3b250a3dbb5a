/*
 * Writes what passes over a link to a stream as a capture. The tap's sink and the two Note methods
 * all feed Recorder::Log, which moves each event to the capture's time line, formats it and
 * collects the lines until there are enough to write out.
 */
#include "capture/recording_link.h"

#include <algorithm>
#include <ostream>
#include <sstream>

namespace gyrovane::capture {

namespace {
constexpr std::size_t kFlushAtBytes = 64 * 1024;
}  // namespace

// Held by shared_ptr in the tap's sink too, so it lasts as long as a port can still report to it.
// Its fields have no lock, so calls into it must not overlap.
struct RecordingLink::Recorder {
  Recorder(const Clock& c, std::ostream& o) : clock(c), out(o) {}
  const Clock& clock;
  std::ostream& out;
  std::int64_t origin_us = 0;
  bool opened = false;
  std::int64_t last_read_us = 0;
  std::int64_t last_write_us = 0;
  std::ostringstream line;
  std::string pending;  // whole lines not yet handed to `out`

  // An event timed on the clock, written on the capture's time line: from the first open.
  std::int64_t Log(CaptureEvent e) {
    if (e.kind == CaptureEvent::Kind::Open && !opened) {
      // Times count from the first open: the replay starts its clock there.
      origin_us = e.t_us;
      opened = true;
    }
    // With the first open at 5000000 on the clock, a read at 5001250 is logged at 1250. Events
    // before that open get 0, and a later open keeps the origin.
    e.t_us = opened ? e.t_us - origin_us : 0;
    if (e.kind == CaptureEvent::Kind::Read) last_read_us = e.t_us;
    if (e.kind == CaptureEvent::Kind::Write) last_write_us = e.t_us;
    line.str({});
    WriteCaptureEvent(line, e);
    pending += line.view();
    // Tested after a whole line was added, so `out` is never handed part of one.
    if (pending.size() >= kFlushAtBytes) Hand();
    return e.t_us;
  }
  void Hand() {
    out.write(pending.data(), static_cast<std::streamsize>(pending.size()));
    pending.clear();
  }
  bool Flush() {
    Hand();
    out.flush();
    // Stream errors stick, so false may also stem from an earlier write.
    return static_cast<bool>(out);
  }
};

RecordingLink::RecordingLink(link::Link& inner, const Clock& clock, std::ostream& out,
                             const Capture& meta)
    : recorder_(std::make_shared<Recorder>(clock, out)),
      tap_(inner, clock,
           [recorder = recorder_](CaptureEvent&& e) { recorder->Log(std::move(e)); }) {
  // Goes straight to `out`, ahead of any event, as those wait in `pending` first.
  WriteCaptureHeader(out, meta);
}

RecordingLink::~RecordingLink() {
  recorder_->Hand();
}

link::Status RecordingLink::Open(std::string_view serial, std::unique_ptr<link::Port>* port) {
  return tap_.Open(serial, port);
}

void RecordingLink::NoteStop(std::uint64_t samples) {
  CaptureEvent e;
  e.kind = CaptureEvent::Kind::Stop;
  e.count = samples;
  e.t_us = recorder_->clock.NowUs();
  recorder_->Log(std::move(e));
}

// Returns the time the entry was given on the capture's time line, not the clock's own reading.
std::int64_t RecordingLink::NoteUtc(std::int64_t utc_us) {
  CaptureEvent e;
  e.kind = CaptureEvent::Kind::Utc;
  e.utc_us = utc_us;
  e.t_us = recorder_->clock.NowUs();
  return recorder_->Log(std::move(e));
}

std::int64_t RecordingLink::last_read_us() const {
  return recorder_->last_read_us;
}
std::int64_t RecordingLink::last_write_us() const {
  return recorder_->last_write_us;
}

bool RecordingLink::Flush() {
  return recorder_->Flush();
}

}  // namespace gyrovane::capture
