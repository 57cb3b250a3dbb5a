// A link that passes every call to another link and writes a capture of the traffic: the bytes
// read with the time of the read (they had arrived by then), the bytes written, every failed
// call with its status, and the open and close. The format is in capture_file.h.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "link/capture_file.h"
#include "link/link.h"
#include "sim/clock.h"

namespace gyrovane::link {

class RecordingLink final : public Link {
 public:
  // `inner`, `clock` and `out` must outlive the link. The header is written at once.
  RecordingLink(Link& inner, const sim::Clock& clock, std::ostream& out, const Capture& meta);

  Status OpenEx(const std::string& serial, std::uint32_t flags, Handle* handle) override;
  Status Purge(Handle h, std::uint32_t mask) override;
  Status SetDivisor(Handle h, std::uint16_t divisor) override;
  Status SetDataCharacteristics(Handle h, std::uint8_t word_length, std::uint8_t stop_bits,
                                std::uint8_t parity) override;
  Status SetFlowControl(Handle h, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) override;
  Status SetTimeouts(Handle h, std::uint32_t read_ms, std::uint32_t write_ms) override;
  Status SetRts(Handle h) override;
  Status Write(Handle h, const void* bytes, std::uint32_t count, std::uint32_t* written) override;
  Status GetQueueStatus(Handle h, std::uint32_t* queued) override;
  Status Read(Handle h, void* buffer, std::uint32_t count, std::uint32_t* read) override;
  Status Close(Handle h) override;
  std::string LastError() const override { return inner_.LastError(); }

  // The host stopped its stream, keeping `samples` samples: a replay stops at the same place.
  void NoteStop(std::uint64_t samples);

 private:
  void Log(CaptureEvent e);
  Status Check(const char* call, Status st);

  Link& inner_;
  const sim::Clock& clock_;
  std::ostream& out_;
  std::int64_t origin_us_ = 0;
  bool opened_ = false;
};

}  // namespace gyrovane::link
