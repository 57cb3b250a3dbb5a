/*
 * Plays a capture by moving one cursor forward over its events. Advance does the work: it turns
 * events that are due into pending bytes, armed failures or the stop mark, and calls on an open
 * handle run it directly or through Fault before they answer. Write and Close queue the host's own
 * acts in acted_, which lets the cursor past the matching gates. OpenEx has to come first, as it
 * places the cursor and sets the first time anchor.
 */
#include "link/replay_link.h"

#include <algorithm>
#include <cstring>

namespace gyrovane::link {

namespace {
constexpr char kClose[] = "close";
}

ReplayLink::ReplayLink(Capture capture, const sim::Clock& clock)
    : capture_(std::move(capture)), clock_(clock) {}

// Only a write of exactly one of these letters is a gate. A recorded "G4" is passed by time alone,
// whether or not this host sends it.
bool ReplayLink::IsGate(const CaptureEvent& e) const {
  if (e.kind == CaptureEvent::Kind::Close) return true;
  return e.kind == CaptureEvent::Kind::Write &&
         (e.bytes == "T" || e.bytes == "S" || e.bytes == "E");
}

void ReplayLink::Advance() {
  // After a close the cursor may still move while acts are queued, so the recorded close can be
  // passed.
  if (!open_ && acted_.empty()) return;
  const std::int64_t now = clock_.NowUs();
  const auto& events = capture_.events;
  while (cursor_ < events.size()) {
    const CaptureEvent& e = events[cursor_];
    // Capture time moved onto the host's clock: with an anchor of 9000 for capture time 4000, an
    // event at 4500 is due at 9500.
    const std::int64_t due = anchor_now_us_ + (e.t_us - anchor_t_us_);
    if (IsGate(e)) {
      const std::string key = e.kind == CaptureEvent::Kind::Close ? kClose : e.bytes;
      if (acted_.empty()) return;
      if (acted_.front().first != key) {
        // This host did something the recorded one did not do here; it cannot pass this gate.
        acted_.pop_front();
        continue;
      }
      // A gate is passed at the later of the host's act and its recorded time. If it is due at
      // 3000, an act at 2000 passes at 3000, while one at 7000 passes at 7000 and moves all that
      // follows 4000 later. Anchoring at this moment and not at `now` keeps a late poll from
      // adding delay.
      const std::int64_t pass = std::max(acted_.front().second, due);
      if (pass > now) return;
      anchor_now_us_ = pass;
      anchor_t_us_ = e.t_us;
      acted_.pop_front();
      ++cursor_;
      continue;
    }
    if (due > now) return;
    switch (e.kind) {
      case CaptureEvent::Kind::Read:
        pending_ += e.bytes;
        break;
      case CaptureEvent::Kind::Fail:
        armed_[e.text].push_back(e.status);
        break;
      case CaptureEvent::Kind::Stop:
        stop_seen_ = true;
        break;
      default:
        break;
    }
    ++cursor_;
  }
}

// Advances first, so a failure that has just come due is returned by this very call. Each one is
// used once, oldest first.
Status ReplayLink::Fault(const char* call) {
  Advance();
  auto it = armed_.find(call);
  if (it == armed_.end() || it->second.empty()) return status::kOk;
  const Status st = it->second.front();
  it->second.pop_front();
  return st;
}

// The handle is this object's own address, and it stops being valid at Close.
Status ReplayLink::CheckHandle(Handle h) const {
  return open_ && h == static_cast<const void*>(this) ? status::kOk : status::kInvalidHandle;
}

Status ReplayLink::OpenEx(const std::string& serial, std::uint32_t flags, Handle* handle) {
  if (flags != kOpenBySerialNumber) return status::kInvalidParameter;
  if (open_) return status::kDeviceNotOpened;
  const auto& events = capture_.events;
  const auto first = std::find_if(events.begin(), events.end(), [](const CaptureEvent& e) {
    return e.kind == CaptureEvent::Kind::Open;
  });
  // The cursor is beyond the open once it has been played, so a capture can be opened only once
  // per link.
  if (first == events.end() || cursor_ > static_cast<std::size_t>(first - events.begin())) {
    last_error_ = "the capture holds no open of a sensor";
    return status::kDeviceNotFound;
  }
  // Compared as C strings, since the recorder also cuts the serial number at its first zero byte.
  if (std::strcmp(serial.c_str(), first->text.c_str()) != 0) {
    last_error_ = "the capture is of sensor " + first->text;
    return status::kDeviceNotFound;
  }
  open_ = true;
  cursor_ = static_cast<std::size_t>(first - events.begin()) + 1;
  anchor_now_us_ = clock_.NowUs();
  anchor_t_us_ = first->t_us;
  *handle = this;
  return status::kOk;
}

// The mask is not used and pending_ is kept: a capture holds only bytes the recorded host really
// read, so there are none to discard.
Status ReplayLink::Purge(Handle h, std::uint32_t) {
  if (const Status st = CheckHandle(h); st != status::kOk) return st;
  return Fault("Purge");
}

Status ReplayLink::SetDivisor(Handle h, std::uint16_t) {
  if (const Status st = CheckHandle(h); st != status::kOk) return st;
  return Fault("SetDivisor");
}

Status ReplayLink::SetDataCharacteristics(Handle h, std::uint8_t, std::uint8_t, std::uint8_t) {
  if (const Status st = CheckHandle(h); st != status::kOk) return st;
  return Fault("SetDataCharacteristics");
}

Status ReplayLink::SetFlowControl(Handle h, std::uint16_t, std::uint8_t, std::uint8_t) {
  if (const Status st = CheckHandle(h); st != status::kOk) return st;
  return Fault("SetFlowControl");
}

Status ReplayLink::SetTimeouts(Handle h, std::uint32_t, std::uint32_t) {
  if (const Status st = CheckHandle(h); st != status::kOk) return st;
  return Fault("SetTimeouts");
}

Status ReplayLink::SetRts(Handle h) {
  if (const Status st = CheckHandle(h); st != status::kOk) return st;
  return Fault("SetRts");
}

Status ReplayLink::Write(Handle h, const void* bytes, std::uint32_t count, std::uint32_t* written) {
  *written = 0;
  if (const Status st = CheckHandle(h); st != status::kOk) return st;
  // A recorded failure returns before the act is queued, so the gate stays shut until the host
  // writes the letter again.
  if (const Status st = Fault("Write"); st != status::kOk) return st;
  const std::string text(static_cast<const char*>(bytes), count);
  if (text == "T" || text == "S" || text == "E") acted_.emplace_back(text, clock_.NowUs());
  *written = count;
  return status::kOk;
}

Status ReplayLink::GetQueueStatus(Handle h, std::uint32_t* queued) {
  if (const Status st = CheckHandle(h); st != status::kOk) return st;
  Advance();
  // A failed poll comes after the bytes that arrived before it, as it did live.
  if (auto it = armed_.find("GetQueueStatus");
      it != armed_.end() && !it->second.empty() && pending_.empty()) {
    const Status st = it->second.front();
    it->second.pop_front();
    return st;
  }
  *queued = static_cast<std::uint32_t>(std::min<std::size_t>(pending_.size(), UINT32_MAX));
  return status::kOk;
}

Status ReplayLink::Read(Handle h, void* buffer, std::uint32_t count, std::uint32_t* read) {
  *read = 0;
  if (const Status st = CheckHandle(h); st != status::kOk) return st;
  if (const Status st = Fault("Read"); st != status::kOk) return st;
  // Gives what is there without waiting: 64 asked with 10 pending returns 10, and none pending
  // returns 0 with kOk.
  const std::size_t n = std::min<std::size_t>(count, pending_.size());
  std::memcpy(buffer, pending_.data(), n);
  pending_.erase(0, n);
  *read = static_cast<std::uint32_t>(n);
  return status::kOk;
}

Status ReplayLink::Close(Handle h) {
  if (const Status st = CheckHandle(h); st != status::kOk) return st;
  // The link closes even when this is a recorded failure; the status is only passed on.
  const Status st = Fault("Close");
  open_ = false;
  acted_.emplace_back(kClose, clock_.NowUs());
  pending_.clear();
  return st;
}

bool ReplayLink::AtStop() {
  Advance();
  if (!pending_.empty()) return false;
  // A capture without a Stop event is at its stop when the next event is the recorded "E", or when
  // no events are left.
  if (stop_seen_ || cursor_ >= capture_.events.size()) return true;
  const CaptureEvent& next = capture_.events[cursor_];
  return next.kind == CaptureEvent::Kind::Write && next.bytes == "E";
}

std::optional<std::uint64_t> ReplayLink::StopCount() const {
  for (const CaptureEvent& e : capture_.events) {
    if (e.kind == CaptureEvent::Kind::Stop) return e.count;
  }
  return std::nullopt;
}

std::vector<std::string> ReplayLink::SettingCommands() const {
  std::vector<std::string> out;
  for (const CaptureEvent& e : capture_.events) {
    // Commands after the stream's start are left out, so the list shows the settings it began
    // with.
    if (e.kind == CaptureEvent::Kind::Write && e.bytes == "S") break;
    if (e.kind == CaptureEvent::Kind::Write && e.bytes.size() == 2 &&
        (e.bytes[0] == 'G' || e.bytes[0] == 'F' || e.bytes[0] == 'I')) {
      out.push_back(e.bytes);
    }
  }
  return out;
}

}  // namespace gyrovane::link
