/*
 * Hands each call to the inner link first, then writes what came of it to the stream as capture
 * events. Calls that set up, purge or poll go through Check, which writes nothing on success.
 * Open, read, write and close also have an event of their own, ahead of any failure of the same
 * call, and Log stamps them all on one time scale.
 */
#include "link/recording_link.h"

namespace gyrovane::link {

RecordingLink::RecordingLink(Link& inner, const sim::Clock& clock, std::ostream& out,
                             const Capture& meta)
    : inner_(inner), clock_(clock), out_(out) {
  WriteCaptureHeader(out_, meta);
}

void RecordingLink::Log(CaptureEvent e) {
  // Events before the first successful open get time 0, as there is no origin yet. With an origin
  // of 5000000, an event at 5012500 is stamped 12500.
  e.t_us = opened_ ? clock_.NowUs() - origin_us_ : 0;
  WriteCaptureEvent(out_, e);
}

Status RecordingLink::Check(const char* call, Status st) {
  if (st != status::kOk) {
    CaptureEvent e;
    e.kind = CaptureEvent::Kind::Fail;
    e.text = call;
    e.status = st;
    Log(std::move(e));
  }
  return st;
}

Status RecordingLink::OpenEx(const std::string& serial, std::uint32_t flags, Handle* handle) {
  const Status st = inner_.OpenEx(serial, flags, handle);
  if (st == status::kOk) {
    // Times count from the first open: the replay starts its clock there.
    if (!opened_) origin_us_ = clock_.NowUs();
    // Must be set before the Log below, which otherwise stamps 0. A later open keeps the origin,
    // so times run on across a close and reopen.
    opened_ = true;
    CaptureEvent e;
    e.kind = CaptureEvent::Kind::Open;
    e.text = serial.c_str();
    Log(std::move(e));
  }
  return Check("OpenEx", st);
}

Status RecordingLink::Purge(Handle h, std::uint32_t mask) {
  return Check("Purge", inner_.Purge(h, mask));
}

Status RecordingLink::SetDivisor(Handle h, std::uint16_t divisor) {
  return Check("SetDivisor", inner_.SetDivisor(h, divisor));
}

Status RecordingLink::SetDataCharacteristics(Handle h, std::uint8_t word_length,
                                             std::uint8_t stop_bits, std::uint8_t parity) {
  return Check("SetDataCharacteristics",
               inner_.SetDataCharacteristics(h, word_length, stop_bits, parity));
}

Status RecordingLink::SetFlowControl(Handle h, std::uint16_t flow, std::uint8_t xon,
                                     std::uint8_t xoff) {
  return Check("SetFlowControl", inner_.SetFlowControl(h, flow, xon, xoff));
}

Status RecordingLink::SetTimeouts(Handle h, std::uint32_t read_ms, std::uint32_t write_ms) {
  return Check("SetTimeouts", inner_.SetTimeouts(h, read_ms, write_ms));
}

Status RecordingLink::SetRts(Handle h) {
  return Check("SetRts", inner_.SetRts(h));
}

Status RecordingLink::Write(Handle h, const void* bytes, std::uint32_t count,
                            std::uint32_t* written) {
  const Status st = inner_.Write(h, bytes, count, written);
  // Capped at what was asked, so the copy stays within the caller's buffer: 2 bytes asked and 5
  // reported gives 2.
  const std::uint32_t accepted = *written < count ? *written : count;
  if (accepted > 0) {
    CaptureEvent e;
    e.kind = CaptureEvent::Kind::Write;
    e.bytes.assign(static_cast<const char*>(bytes), accepted);
    Log(std::move(e));
  }
  return Check("Write", st);
}

Status RecordingLink::GetQueueStatus(Handle h, std::uint32_t* queued) {
  return Check("GetQueueStatus", inner_.GetQueueStatus(h, queued));
}

Status RecordingLink::Read(Handle h, void* buffer, std::uint32_t count, std::uint32_t* read) {
  const Status st = inner_.Read(h, buffer, count, read);
  // Bytes are kept whatever the status, so a read that delivers some and fails gives a Read event,
  // then a Fail.
  const std::uint32_t got = *read < count ? *read : count;
  if (got > 0) {
    CaptureEvent e;
    e.kind = CaptureEvent::Kind::Read;
    e.bytes.assign(static_cast<const char*>(buffer), got);
    Log(std::move(e));
  }
  return Check("Read", st);
}

Status RecordingLink::Close(Handle h) {
  const Status st = inner_.Close(h);
  // The leading 0 only holds the place of the time, which Log fills in. The event is written even
  // when the inner close fails.
  Log({0, CaptureEvent::Kind::Close, {}, {}, 0, 0});
  return Check("Close", st);
}

void RecordingLink::NoteStop(std::uint64_t samples) {
  CaptureEvent e;
  e.kind = CaptureEvent::Kind::Stop;
  e.count = samples;
  Log(std::move(e));
}

}  // namespace gyrovane::link
