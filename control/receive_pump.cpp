// The receive pump: the 10 ms tick that polls the link, appends what arrived to the receive
// buffer and decodes every complete record, plus the close countdown that ends a delayed close.
//
// Host handlers run synchronously inside the events raised here and may process messages, so a
// tick can run nested inside another tick's event. Every pass of the dispatch loop therefore
// looks at the buffer afresh, and each record leaves the buffer before its event is raised.
#include <algorithm>

#include "control/gyrovane.h"
#include "control/records.h"

namespace gyrovane {

namespace {
// Clears a flag on every way out of the scope in which a report is being raised.
class ReportGuard {
 public:
  explicit ReportGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~ReportGuard() { flag_ = false; }
  ReportGuard(const ReportGuard&) = delete;
  ReportGuard& operator=(const ReportGuard&) = delete;

 private:
  bool& flag_;
};
}  // namespace

void Gyrovane::TimerTick() {
  if (s_.lngCloseTicks != 0) {
    --s_.lngCloseTicks;
    if (s_.lngCloseTicks == 0) {
      ResetAfterClose();
      return;
    }
  }
  if (s_.blnOpen != kTrue) return;

  s_.lngQueueBytes = 0;
  std::uint32_t queued = 0;
  if (StoreStatus(port_->BytesQueued(&queued)) != 0) {
    PumpClose(s_.lngStatus);
    return;
  }
  s_.lngQueueBytes = static_cast<std::int32_t>(std::min<std::uint32_t>(queued, INT32_MAX));
  if (s_.lngQueueBytes > lngMaxQueue) lngMaxQueue = s_.lngQueueBytes;

  if (s_.lngQueueBytes > 0) {
    s_.lngIdleTicks = SilenceLimitTicks();
    // Ask for exactly what waits (a larger request would block for the read time-out), but
    // never more than the read buffer holds; the rest is taken by the next tick.
    const auto want = std::min<std::uint32_t>(queued, pump::kReadBufferSize);
    std::uint32_t got = 0;
    const link::Status st = port_->Read({strReadBuffer_.data(), want}, &got);
    got = std::min(got, want);
    s_.lngBytesRead = static_cast<std::int32_t>(got);
    if (StoreStatus(st) != 0) {
      if (!reportingReadFailure_) {
        ReportGuard guard(reportingReadFailure_);
        RaiseINSError(s_.lngStatus);
      }
      return;
    }
    AppendRx(strReadBuffer_.data(), got);
    if (RxLength() > pump::kOverflowThreshold && !reportingOverflow_) {
      ReportGuard guard(reportingOverflow_);
      RaiseINSError(pump::kOverflowError);
    }
    DispatchLoop();
    return;
  }

  if (s_.blnReading != kTrue) return;
  if (s_.lngIdleTicks > 0) --s_.lngIdleTicks;
  if (s_.lngIdleTicks == 0) PumpClose(pump::kSilentStreamError);
}

// The pump's own close after a failed poll or a silent stream. The state changes before the
// event, so a tick nested in the handler finds the link closed and cannot report it again.
void Gyrovane::PumpClose(std::int32_t error_number) {
  s_.blnOpen = kFalse;
  ClosePort();
  s_.lngCloseTicks = pump::kCloseCountdown;
  s_.lngIdleTicks = pump::kIdleAfterClose;
  RaiseINSError(error_number);
}

// At the slowest output rates a record comes only every second or more, so a fixed limit of
// 100 ticks would call a healthy stream silent; three periods of the rate in force leave room
// for one late record.
std::int32_t Gyrovane::SilenceLimitTicks() const {
  constexpr std::int32_t kTicksPerSecond = 1000 / pump::kTickMs;
  const std::int32_t rate = protocol::RecordsPerSecond(s_.intINSInterleave);
  if (rate == 0) return pump::kIdleRearm;
  const std::int32_t periods = (3 * kTicksPerSecond + rate - 1) / rate;
  return std::max(pump::kIdleRearm, periods);
}

void Gyrovane::ResetAfterClose() {
  // After the pump's own close the link is closed already and must not be closed twice.
  if (s_.blnOpen == kTrue) ClosePort();
  strRxBuffer_.clear();
  rxPos_ = 0;
  lngMaxQueue = 0;
  s_.blnOpen = kFalse;
  s_.blnClosing = kFalse;
  s_.blnReading = kFalse;
  setINSColor(INSRED);
  host_.SetTimerEnabled(false);
}

void Gyrovane::DispatchLoop() {
  for (;;) {
    const records::Framing f = records::Classify(PendingReceive());
    switch (f.front) {
      case records::Front::NeedMore:
        return;
      case records::Front::Data:
        ParseINSData();
        break;
      case records::Front::Error:
        ParseINSError();
        break;
      case records::Front::Settings:
        ParseINSSettings();
        break;
      case records::Front::Skip:
        SkipToRecord(f.length);
        break;
    }
  }
}

// Drops the characters in front of the next record type in one step. Looking for "S" and "?"
// as well as "H" keeps a settings or error record that follows line noise.
void Gyrovane::SkipToRecord(std::size_t count) {
  ConsumeRx(count);
}

void Gyrovane::ParseINSData() {
  SetLatestSample(records::DecodeData(PendingReceive()));
  ConsumeRx(records::kDataLength);
  RaiseINSDataReceived();
}

void Gyrovane::ParseINSSettings() {
  const records::Settings v = records::DecodeSettings(PendingReceive());
  for (std::size_t i = 0; i < v.calibration.size(); ++i) {
    this->*CalibrationFields()[i].field = v.calibration[i];
  }
  s_.intINSInterleave = v.interleave;
  s_.lngINSFilter = v.filter;
  s_.lngINSGain = v.gain;
  ConsumeRx(records::kSettingsLength);
  s_.blnAwaitSettings = kFalse;
}

void Gyrovane::ParseINSError() {
  if (s_.blnAwaitSettings != 0) {
    ConsumeRx(records::kErrorLength);
    return;
  }
  s_.lngDeviceError = records::DecodeErrorCode(PendingReceive());
  ConsumeRx(records::kErrorLength);
  RaiseINSError(s_.lngDeviceError + pump::kDeviceErrorOffset);
}

void Gyrovane::ConsumeRx(std::size_t n) {
  rxPos_ += std::min(n, RxLength());
  if (rxPos_ == strRxBuffer_.size()) {
    strRxBuffer_.clear();
    rxPos_ = 0;
  }
}

void Gyrovane::AppendRx(const char* bytes, std::size_t n) {
  if (rxPos_ != 0 && rxPos_ >= RxLength()) {
    strRxBuffer_.erase(0, rxPos_);
    rxPos_ = 0;
  }
  strRxBuffer_.append(bytes, n);
}

}  // namespace gyrovane
