// The sensor control: its state, its public surface, the receive pump, the connection and the
// configuration commands. One instance serves one sensor; everything runs on the thread that
// created it and nothing is locked. Events, message boxes and waits go through the Host, so a
// host handler can call back into the control from inside any of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "control/host.h"
#include "control/phase.h"
#include "control/protocol.h"
#include "control/public_fields.h"
#include "control/records.h"
#include "link/link.h"

namespace gyrovane {

// 16-bit Booleans of the automation world.
using Flag = std::int16_t;
inline constexpr Flag kTrue = -1;
inline constexpr Flag kFalse = 0;

enum MyBackColor : std::int32_t { INSRED = 255, INSGREEN = 65280, INSYELLOW = 65535 };

// The result variants of the automation interface: a 16-bit integer, or empty.
using VariantResult = std::optional<std::int16_t>;

// The errors that reach the caller as errors rather than results. The numbers are the
// automation runtime's: 5 invalid procedure call or argument, 6 overflow.
class AutomationError : public std::runtime_error {
 public:
  AutomationError(int number, const char* what) : std::runtime_error(what), number_(number) {}
  int number() const { return number_; }

 private:
  int number_;
};
class InvalidArgumentError : public AutomationError {
 public:
  explicit InvalidArgumentError(const char* what) : AutomationError(5, what) {}
};
class OverflowError : public AutomationError {
 public:
  explicit OverflowError(const char* what) : AutomationError(6, what) {}
};

// Constants of the receive pump.
namespace pump {
inline constexpr int kTickMs = 10;
inline constexpr std::int64_t kTickUs = std::int64_t{kTickMs} * 1000;
inline constexpr std::size_t kReadBufferSize = 4096;
inline constexpr std::size_t kOverflowThreshold = 4095;
inline constexpr std::int32_t kIdleRearm = 100;
// The silence limit at the slowest output rate: three periods of one record a second.
inline constexpr std::int32_t kLongestSilenceTicks =
    3 * (1000 / kTickMs) / protocol::kRecordsPerSecond.back();
inline constexpr std::int32_t kCloseCountdown = 25;
inline constexpr std::int32_t kIdleAfterClose = 50;
inline constexpr std::int32_t kSilentStreamError = 11;
inline constexpr std::int32_t kOverflowError = 12;
inline constexpr std::int32_t kOpenTimeoutError = 13;
inline constexpr std::int32_t kDeviceErrorOffset = 100;
inline constexpr std::int64_t kOpenTimeoutMs = 2000;
}  // namespace pump

#define GYROVANE_DECLARE_FIELD(name) std::int32_t name = 0;

class Gyrovane {
 public:
  Gyrovane(Host& host, link::Link& link);
  ~Gyrovane();
  Gyrovane(const Gyrovane&) = delete;
  Gyrovane& operator=(const Gyrovane&) = delete;

  // --- The 32 read/write properties: plain fields, the host may write any of them. ---
  GYROVANE_PUBLIC_FIELDS(GYROVANE_DECLARE_FIELD)

  // The 32 in interface order, with their names, for hosts that map them by table.
  struct PublicField {
    std::u16string_view name;
    std::int32_t Gyrovane::*field;
  };
  static constexpr std::size_t kSampleFieldCount = 7;        // GYROX .. TEMP
  static constexpr std::size_t kCalibrationFieldCount = 24;  // ZERO_GYRO_X .. TCGAIN_ACCEL_Z
  static const std::array<PublicField, 32> kPublicFields;
  // In the order of the settings record, as records::Settings::calibration holds them.
  static std::span<const PublicField, kCalibrationFieldCount> CalibrationFields() {
    return std::span(kPublicFields).subspan<kSampleFieldCount, kCalibrationFieldCount>();
  }
  // GYROX .. TEMP as one sample.
  records::Sample LatestSample() const;
  // Inline, as the pump calls it for every record.
  void SetLatestSample(const records::Sample& s) {
    GYROX = s.gyro_x;
    GYROY = s.gyro_y;
    GYROZ = s.gyro_z;
    ACCELX = s.accel_x;
    ACCELY = s.accel_y;
    ACCELZ = s.accel_z;
    TEMP = s.temp;
  }

  // --- For a host that decodes runs of plain data records itself, a read a tick as the pump
  // would (a capture reader, many times faster than the control). ---
  // How many ticks that find nothing the stream may still take before it counts as silent, when
  // the last tick took a whole read without a failure and left nothing of a record in the
  // receive buffer; 0 otherwise, and then what comes must go through the pump.
  std::int32_t QuietTicksAfterCleanRead() const;
  // Leaves the control as the ticks of such a run would have left it: the receive queue's
  // high-water mark raised to `most_queued_bytes`, the run's last sample the latest.
  void AfterDecodedReads(std::int32_t most_queued_bytes, const records::Sample& latest);

  // --- Methods of the automation interface. ---
  std::int32_t SetParameters(std::u16string_view ParString);  // may throw OverflowError
  std::int32_t INSOpen(std::u16string_view OpenString);
  VariantResult INSStart();
  VariantResult INSClose();
  VariantResult setINSGain(std::int32_t New_INSGain);  // may throw InvalidArgumentError
  VariantResult setINSFilter(std::int32_t New_INSFilter);
  VariantResult setINSInterleave(std::int32_t New_INSInterleave);
  void ShowAboutBox();

  // --- Read-only properties. ---
  std::u16string INSSerialNumber() const { return s_.strINSSerialNumber; }
  std::int32_t INSFilter() const { return s_.lngINSFilter; }
  std::int32_t INSInterleave() const { return s_.intINSInterleave; }
  std::int32_t INSGain() const { return s_.lngINSGain; }
  std::int32_t BackColor() const { return s_.lngBackColor; }

  // --- Platform notifications. ---
  void Initialize();
  void InitProperties();
  void ReadProperties(PropertyStore& store);
  void WriteProperties(PropertyStore& store);
  void DblClick();
  void TimerTick();  // the receive pump: the handler of the 10 ms timer

  // Where the connection stands, derived from the flags below.
  Phase phase() const;
  // Empty when the flags, the countdowns and the colour make up a state the control can be
  // in, else what is wrong with them. The soak test and the pump's fuzz target check it after
  // every step.
  std::string StateViolation() const;

  // The private state, readable for hosts that show diagnostics and for tests.
  struct State {
    std::int32_t lngBackColor = 0;
    std::u16string strINSSerialNumber;
    std::int32_t lngINSFilter = 0;
    std::int16_t intINSInterleave = 0;
    std::int32_t lngINSGain = 0;
    Flag blnOpen = kFalse;
    Flag blnReading = kFalse;
    Flag blnClosing = kFalse;
    Flag blnAwaitSettings = kFalse;
    std::int32_t lngBytesWritten = 0;
    std::int32_t lngStatus = 0;
    std::int32_t lngQueueBytes = 0;
    std::int32_t lngBytesRead = 0;
    std::int32_t lngIdleTicks = 0;
    std::int32_t lngCloseTicks = 0;
    std::int32_t lngDeviceError = 0;
    std::int16_t intStarCount = 0;
    std::int16_t intCharPos = 0;
  };
  const State& state() const { return s_; }
  // Characters received and not yet consumed (the receive buffer's live part).
  std::string_view PendingReceive() const { return std::string_view(strRxBuffer_).substr(rxPos_); }

  static constexpr std::u16string_view kSerialProperty = u"INSSerialNumber";

 private:
  // Part of the object, helpers shared by the pump, the connection and the commands.
  void setINSSerialNumber(std::u16string_view text);
  void setINSColor(std::int32_t color);
  void RaiseINSError(std::int32_t number);
  void RaiseINSDataReceived() { host_.OnDataReceived(); }
  void RaiseINSLabel(const std::u16string& label);
  std::int32_t StoreStatus(link::Status status);
  link::Status WriteCommand(std::string_view bytes, std::uint32_t count);

  // Receive pump.
  void ResetAfterClose();
  void PumpClose(std::int32_t error_number);
  void DispatchLoop();
  void SkipToRecord(std::size_t count);
  void ParseINSData();
  void ParseINSSettings();
  void ParseINSError();
  std::size_t RxLength() const { return strRxBuffer_.size() - rxPos_; }
  void ConsumeRx(std::size_t n);
  void AppendRx(const char* bytes, std::size_t n);

  // Connection.
  void OpenFailedAfterWait();
  std::int32_t SilenceLimitTicks() const;

  bool SendSetting(const protocol::Setting& setting, std::int32_t value, const char* what);

  // The closing of the open port: its status is stored, and the port is never called again.
  std::int32_t ClosePort();

  Host& host_;
  link::Link& link_;
  // The open sensor, from a successful open until the link is closed (by the host, the pump's
  // own close or the reset after a delayed close).
  std::unique_ptr<link::Port> port_;
  State s_;
  // The receive buffer is consumed through a read position, so a record costs its own length
  // rather than a copy of everything behind it; the consumed front is dropped when it
  // outgrows the live part.
  std::string strRxBuffer_;
  std::size_t rxPos_ = 0;
  std::array<char, pump::kReadBufferSize> strReadBuffer_{};
  // Set while the report of a failed read or an overfull buffer is being raised, so a tick
  // nested in its handler does not raise the same report again (and again inside that).
  bool reportingReadFailure_ = false;
  bool reportingOverflow_ = false;
  // From a successful link open to the end of INSOpen, events and waits included.
  bool opening_ = false;
};

#undef GYROVANE_DECLARE_FIELD

}  // namespace gyrovane
