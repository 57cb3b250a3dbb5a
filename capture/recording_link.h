// A link that passes every call to another link and writes a capture of the traffic: the bytes
// read with the time of the read (they had arrived by then), the bytes written, every failed
// call with its status, and the open and close. The format is in capture_file.h.
//
// Entries are kept as whole lines and handed to the stream by Flush() (and whenever 64 KiB have
// gathered), so the file only ever ends between entries, however its writer is stopped.
#pragma once

#include <iosfwd>
#include <memory>

#include "capture/capture_file.h"
#include "capture/link_tap.h"
#include "link/link.h"
#include "timing/clock.h"

namespace gyrovane::capture {

class RecordingLink final : public link::Link {
 public:
  // `inner`, `clock` and `out` must outlive the link and its ports. The header is written at
  // once.
  RecordingLink(link::Link& inner, const Clock& clock, std::ostream& out, const Capture& meta);
  ~RecordingLink() override;

  link::Status Open(std::string_view serial, std::unique_ptr<link::Port>* port) override;
  std::vector<link::DeviceInfo> ListDevices() override { return tap_.ListDevices(); }
  std::string LastError() const override { return tap_.LastError(); }

  // The host stopped its stream, keeping `samples` samples: a replay stops at the same place.
  void NoteStop(std::uint64_t samples);
  // The host read its real-time clock: `utc_us` microseconds since 1970. Returns the entry's
  // time, on the capture's time line.
  std::int64_t NoteUtc(std::int64_t utc_us);

  // The capture's times (from the open) of the latest read that returned bytes and of the latest
  // write, as written in the file: a host that stamps its samples with these stamps them as a
  // replay of the file will.
  std::int64_t last_read_us() const;
  std::int64_t last_write_us() const;

  // Hands the entries gathered so far to the stream and flushes it; false when it failed.
  bool Flush();

  struct Recorder;  // the capture being written, shared with the ports

 private:
  std::shared_ptr<Recorder> recorder_;
  LinkTap tap_;
};

}  // namespace gyrovane::capture
