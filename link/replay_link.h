// A link that plays a capture back, so the control's pump decodes it exactly as it decoded the
// live stream. Time comes from the host's clock (a virtual one makes a replay instant and the
// same on every run). The capture is a dialogue: bytes the sensor sent after the host's "T",
// "S" or "E", and after a close, are held back until this host has done the same, and their
// times then count from that moment, so a replay keeps up with its host however late it acts.
// A failure recorded for a call is returned by the next such call once its time has come; a
// failed poll or read waits until the bytes that arrived before it have been taken.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "link/capture_file.h"
#include "link/link.h"
#include "sim/clock.h"

namespace gyrovane::link {

class ReplayLink final : public Link {
 public:
  // `clock` must outlive the link.
  ReplayLink(Capture capture, const sim::Clock& clock);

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
  std::string LastError() const override { return last_error_; }

  const Capture& capture() const { return capture_; }
  // The recorded host stopped its stream here: every byte it read before is taken and what
  // follows waits for this host's "E" (or the capture has nothing more).
  bool AtStop();
  // The samples the recorded host kept, when the capture says.
  std::optional<std::uint64_t> StopCount() const;
  // The gain, filter and output-rate commands the recorded host sent before its stream, as
  // written ("G4", "F2", "I0"), so a replay can show the same settings.
  std::vector<std::string> SettingCommands() const;

 private:
  bool IsGate(const CaptureEvent& e) const;
  void Advance();
  Status Fault(const char* call);
  Status CheckHandle(Handle h) const;

  Capture capture_;
  const sim::Clock& clock_;
  bool open_ = false;
  std::size_t cursor_ = 0;
  // Replay time and capture time of the last anchor (the open, or a gate passed).
  std::int64_t anchor_now_us_ = 0;
  std::int64_t anchor_t_us_ = 0;
  // Gates this host has acted on, waiting for the cursor, with the time it acted.
  std::deque<std::pair<std::string, std::int64_t>> acted_;
  std::string pending_;                              // bytes arrived and not yet read
  std::map<std::string, std::deque<Status>> armed_;  // failures due, by call
  bool stop_seen_ = false;
  std::string last_error_;
};

}  // namespace gyrovane::link
