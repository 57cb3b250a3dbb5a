// A link that plays a capture back, so the control's pump decodes it exactly as it decoded the
// live stream. Time comes from the host's clock (a virtual one makes a replay instant and the
// same on every run). The capture is a dialogue: bytes the sensor sent after the host's "T",
// "S" or "E", and after a close, are held back until this host has done the same, and their
// times then count from that moment, so a replay keeps up with its host however late it acts.
// A failure recorded for a call is returned by the next such call once its time has come; a
// failed poll or read waits until the bytes that arrived before it have been taken.
//
// Each recorded read is handed out as it was read live: a poll counts the bytes of the oldest
// read not yet taken, and a read takes at most those. A control that reads once a tick thus
// gets the bytes in the same pieces as it did live, and LastReadTimeUs() says when the piece it
// took was read then, so the replay can give its samples the live run's times.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_file.h"
#include "link/link.h"
#include "timing/clock.h"

namespace gyrovane::capture {

class ReplayLink final : public link::Link {
 public:
  // Plays the capture as it is read, entry by entry. The reader's header must have been good.
  // `clock` must outlive the link and its port.
  ReplayLink(std::unique_ptr<CaptureReader> reader, const Clock& clock);
  // A capture held in memory.
  ReplayLink(const Capture& capture, const Clock& clock);
  ~ReplayLink() override;

  link::Status Open(std::string_view serial, std::unique_ptr<link::Port>* port) override;
  std::string LastError() const override;

  bool simulated() const;
  const std::string& source() const;  // what produced the capture, in words
  // The serial number of the capture's open, or empty.
  std::string Serial();
  // Where the capture stopped being read before its end: "line N: why" for a malformed entry,
  // else empty. A last line cut short is not an error; `Torn()` says it was left out.
  std::string ReadError() const;
  bool Torn() const;
  // The recorded host stopped its stream here: every byte it read before is taken and what
  // follows waits for this host's "E" (or the capture has nothing more).
  bool AtStop();
  // The samples the recorded host kept, when the capture says.
  std::optional<std::uint64_t> StopCount() const;
  // The gain, filter and output-rate commands the recorded host sent before its stream, as
  // written ("G4", "F2", "I0"), so a replay can show the same settings.
  std::vector<std::string> SettingCommands() const;

  // The capture's time (from the open) of the recorded read whose bytes the latest read took.
  std::int64_t LastReadTimeUs() const;
  // The capture's time of the recorded host's first start of a stream, if any.
  std::optional<std::int64_t> StartTimeUs() const;
  // The first reading of the recorded host's real-time clock: its capture time and the UTC time
  // it read. nullopt for a capture without one among its first few thousand entries (it is
  // written at the first sample).
  std::optional<std::pair<std::int64_t, std::int64_t>> UtcReading() const;

  // For a reader that decodes long runs of plain reads itself rather than a tick at a time
  // through the control, and hands the rest back to it.
  //
  // Between reads: everything that has arrived is taken, no recorded failure is waiting to be
  // returned and the recorded stream has not stopped.
  bool BetweenReads();
  // The entry `i` places past the replay's cursor, not played yet; null past the capture's end
  // (or a malformed entry, which ends it as well).
  const CaptureEvent* Upcoming(std::size_t i);
  // When an entry recorded at `t_us` is due on the replaying host's clock.
  std::int64_t DueUs(std::int64_t t_us) const;
  // Plays the next `n` entries, which must be reads, as read whole, one a call:
  // LastReadTimeUs() is then the last one's.
  void TakeReads(std::size_t n);

  class Player;  // the capture's cursor and what has arrived, shared with the port

 private:
  std::shared_ptr<Player> player_;
};

}  // namespace gyrovane::capture
