// A link that passes every call to another link and writes a capture of the traffic: the bytes
// read with the time of the read (they had arrived by then), the bytes written, every failed
// call with its status, and the open and close. The format is in capture_file.h.
#pragma once

#include <iosfwd>
#include <memory>

#include "capture/capture_file.h"
#include "link/link.h"
#include "timing/clock.h"

namespace gyrovane::capture {

class RecordingLink final : public link::Link {
 public:
  // `inner`, `clock` and `out` must outlive the link and its ports. The header is written at
  // once.
  RecordingLink(link::Link& inner, const Clock& clock, std::ostream& out, const Capture& meta);

  link::Status Open(std::string_view serial, std::unique_ptr<link::Port>* port) override;
  std::vector<link::DeviceInfo> ListDevices() override { return inner_.ListDevices(); }
  std::string LastError() const override { return inner_.LastError(); }

  // The host stopped its stream, keeping `samples` samples: a replay stops at the same place.
  void NoteStop(std::uint64_t samples);

  struct Recorder;  // the capture being written, shared with the ports

 private:
  link::Link& inner_;
  std::shared_ptr<Recorder> recorder_;
};

}  // namespace gyrovane::capture
