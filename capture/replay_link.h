// A link that plays a capture back, so the control's pump decodes it exactly as it decoded the
// live stream. Time comes from the host's clock (a virtual one makes a replay instant and the
// same on every run). The capture is a dialogue: bytes the sensor sent after the host's "T",
// "S" or "E", and after a close, are held back until this host has done the same, and their
// times then count from that moment, so a replay keeps up with its host however late it acts.
// A failure recorded for a call is returned by the next such call once its time has come; a
// failed poll or read waits until the bytes that arrived before it have been taken.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_file.h"
#include "link/link.h"
#include "timing/clock.h"

namespace gyrovane::capture {

class ReplayLink final : public link::Link {
 public:
  // `clock` must outlive the link and its port.
  ReplayLink(Capture capture, const Clock& clock);
  ~ReplayLink() override;

  link::Status Open(std::string_view serial, std::unique_ptr<link::Port>* port) override;
  std::string LastError() const override;

  const Capture& capture() const;
  // The recorded host stopped its stream here: every byte it read before is taken and what
  // follows waits for this host's "E" (or the capture has nothing more).
  bool AtStop();
  // The samples the recorded host kept, when the capture says.
  std::optional<std::uint64_t> StopCount() const;
  // The gain, filter and output-rate commands the recorded host sent before its stream, as
  // written ("G4", "F2", "I0"), so a replay can show the same settings.
  std::vector<std::string> SettingCommands() const;

  class Player;  // the capture's cursor and what has arrived, shared with the port

 private:
  std::shared_ptr<Player> player_;
};

}  // namespace gyrovane::capture
