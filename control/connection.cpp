// Opening, starting and closing the sensor, and the two waits that keep the host's message
// queue running while the pump does the work they wait for.
#include "control/gyrovane.h"
#include "control/trim.h"
#include "link/text.h"

namespace gyrovane {

namespace {
// The sensor's serial line: 500,000 baud, 8 data bits, one stop bit, no parity, RTS/CTS
// handshake. A read waits up to 10 s for what it asks (the pump asks only for what waits); a
// write never waits.
constexpr std::uint32_t kBaudRate = 500'000;
constexpr link::Framing kFraming{8, link::StopBits::One, link::Parity::None};
constexpr std::chrono::milliseconds kReadTimeout{10'000};
constexpr std::chrono::milliseconds kWriteTimeout{0};

// Marks an open as in progress on every way out of INSOpen.
class OpeningGuard {
 public:
  explicit OpeningGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~OpeningGuard() { flag_ = false; }
  OpeningGuard(const OpeningGuard&) = delete;
  OpeningGuard& operator=(const OpeningGuard&) = delete;

 private:
  bool& flag_;
};
}  // namespace

std::int32_t Gyrovane::INSOpen(std::u16string_view OpenString) {
  std::u16string copy(OpenString);
  // An open in progress counts as open: its own INSError(0) and INSLabel handlers run before
  // blnOpen is set, and a second open from there would overwrite the first link's handle and
  // leave that device claimed.
  if (s_.blnOpen == kTrue || opening_) {
    host_.MessageBox(s_.strINSSerialNumber + u" Is Already Open");
    return 1;
  }
  // A reset still pending from the pump's own close would otherwise land on the new link and
  // close it; the old link is closed already, so finish that reset now.
  if (s_.lngCloseTicks != 0) {
    s_.lngCloseTicks = 0;
    ResetAfterClose();
  }
  if (copy.empty()) copy = u" ";

  std::unique_ptr<link::Port> port;
  if (link_.Open(link::ToAnsi(copy), &port) != link::status::kOk) {
    s_.blnOpen = kFalse;
    setINSSerialNumber(u"No Sensor");
    host_.MessageBox(u"Open error of: " + copy);
    return 1;
  }
  port_ = std::move(port);
  OpeningGuard opening(opening_);
  // Whatever an earlier link left unread (an immediate close keeps it) belongs to that link;
  // decoded in front of this sensor's settings record it would splice or swallow it.
  strRxBuffer_.clear();
  rxPos_ = 0;
  setINSSerialNumber(copy);
  RaiseINSError(0);
  RaiseINSLabel(host_.AmbientDisplayName() + u"   " +
                std::u16string(TrimSpaces(s_.strINSSerialNumber)));
  s_.blnOpen = kTrue;
  setINSColor(INSYELLOW);

  // Each set-up failure is reported and the next step still runs. A handler of such a report
  // may close the link; later steps would then reach a closed handle, so they stop there.
  auto step = [this](auto&& call) {
    if (s_.blnOpen != kTrue) return;
    if (StoreStatus(call()) != 0) RaiseINSError(s_.lngStatus);
  };
  step([&] { return port_->Purge(); });
  step([&] { return port_->SetBaudRate(kBaudRate); });
  step([&] { return port_->SetFraming(kFraming); });
  step([&] { return port_->SetFlowControl(link::FlowControl::RtsCts); });
  step([&] { return port_->SetTimeouts(kReadTimeout, kWriteTimeout); });
  step([&] { return port_->SetRts(); });
  step([&] { return WriteCommand(protocol::Bytes(protocol::kRequestSettings), 1); });

  host_.SetTimerEnabled(true);
  s_.blnAwaitSettings = kTrue;
  const std::int64_t start = host_.MonotonicMs();
  while (s_.blnAwaitSettings != 0 && s_.blnOpen == kTrue &&
         host_.MonotonicMs() - start < pump::kOpenTimeoutMs) {
    host_.ProcessPendingMessages();
  }
  if (s_.blnAwaitSettings == 0) return 0;
  OpenFailedAfterWait();
  return 1;
}

// The settings record never came: the sensor did not answer in time, or the link was closed
// under the wait (the pump's own close, or an INSClose from a handler). Either way the control
// goes back to Closed at once; only the time-out is reported here, since the closes have
// already reported themselves.
void Gyrovane::OpenFailedAfterWait() {
  const bool timed_out = s_.blnOpen == kTrue;
  s_.lngCloseTicks = 0;
  s_.blnAwaitSettings = kFalse;
  ResetAfterClose();
  if (timed_out) RaiseINSError(pump::kOpenTimeoutError);
}

VariantResult Gyrovane::INSStart() {
  if (s_.blnOpen != kTrue) {
    host_.MessageBox(std::u16string(TrimSpaces(s_.strINSSerialNumber)) + u" Not Open!");
    return 1;
  }
  if (s_.blnReading != 0 || s_.blnClosing != 0) {
    host_.MessageBox(s_.strINSSerialNumber + u" Already Running!");
    return 2;
  }
  setINSColor(INSGREEN);
  s_.blnReading = kTrue;
  // Armed here so that a stream that never sends a byte is reported as silent, and so the
  // countdown never starts from zero and runs below it.
  s_.lngIdleTicks = SilenceLimitTicks();
  if (WriteCommand(protocol::Bytes(protocol::kStartStream), 1) != 0) RaiseINSError(s_.lngStatus);
  return 0;
}

VariantResult Gyrovane::INSClose() {
  if (s_.blnClosing != 0) {
    host_.MessageBox(s_.strINSSerialNumber + u" Is Closing!");
    return std::nullopt;
  }
  if (s_.blnReading != 0) {
    if (s_.blnOpen != kTrue) {
      // The pump has closed the link itself and its countdown runs: nothing may be written to
      // the closed link, so only wait for that reset.
      while (s_.lngCloseTicks != 0) host_.ProcessPendingMessages();
    } else {
      const link::Status st = WriteCommand(protocol::Bytes(protocol::kStopStream), 1);
      s_.blnReading = kFalse;
      s_.blnClosing = kTrue;
      s_.lngCloseTicks = pump::kCloseCountdown;
      s_.lngIdleTicks = pump::kIdleAfterClose;
      if (st != 0) RaiseINSError(static_cast<std::int32_t>(st));
      // Only ticks end this wait. The timer is on whenever the control streams, except on a
      // first open whose line set-up is still running and raised the event this call came from.
      host_.SetTimerEnabled(true);
      while (s_.blnClosing == kTrue) host_.ProcessPendingMessages();
    }
    lngMaxQueue = 0;
    return 0;
  }
  if (s_.blnOpen != kTrue) {
    host_.MessageBox(s_.strINSSerialNumber + u" Not Open!");
    return 1;
  }
  s_.blnOpen = kFalse;
  setINSColor(INSRED);
  ClosePort();
  return 0;
}

}  // namespace gyrovane
