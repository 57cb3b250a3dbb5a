/*
 * Each Tick polls the port, appends the queued bytes to strRxBuffer_ and decodes records from its
 * front, choosing the parser by the first character. Each parser erases its own record, so the
 * next one starts at index 0. A failed poll or a long silence closes the port and starts a
 * countdown, whose end clears the buffer and flags and stops the host's timer.
 */
#include "bench/literal_pump.h"

#include <cstdlib>

namespace gyrovane::bench {

void LiteralPump::Tick() {
  if (lngCloseTicks != 0) {
    --lngCloseTicks;
    if (lngCloseTicks == 0) {
      // Both paths that start the countdown have already closed the port and cleared blnOpen, so
      // this avoids a second close.
      if (blnOpen) port_.Close();
      strRxBuffer_ = "";
      lngMaxQueue = 0;
      blnOpen = false;
      blnReading = false;
      host_.SetFaceColor(255);
      host_.SetTimerEnabled(false);
      return;
    }
  }
  if (!blnOpen) return;

  lngQueueBytes = 0;
  std::uint32_t queued = 0;
  lngStatus = static_cast<std::int32_t>(port_.BytesQueued(&queued));
  lngQueueBytes = static_cast<std::int32_t>(queued);
  if (lngStatus != 0) {
    RaiseINSError(lngStatus);
    blnOpen = false;
    port_.Close();
    lngCloseTicks = 25;
    lngIdleTicks = 50;
    return;
  }
  if (lngQueueBytes > lngMaxQueue) lngMaxQueue = lngQueueBytes;

  if (lngQueueBytes > 0) {
    lngIdleTicks = 100;
    // The whole reported count in one read; the buffer grows to take it rather than overrun.
    if (strReadBuffer_.size() < queued) strReadBuffer_.resize(queued);
    std::uint32_t got = 0;
    lngStatus = static_cast<std::int32_t>(port_.Read({strReadBuffer_.data(), queued}, &got));
    lngBytesRead = static_cast<std::int32_t>(got);
    if (lngStatus != 0) {
      RaiseINSError(lngStatus);
      return;
    }
    strRxBuffer_.append(strReadBuffer_, 0, got);
    if (strRxBuffer_.size() > 4095) RaiseINSError(12);

    while (strRxBuffer_.size() >= 29) {
      const char type = strRxBuffer_[0];
      if (type == 'H') {
        ParseINSData();
      } else if (type == '?') {
        ParseINSError();
      } else if (type == 'S') {
        // A settings record is the type character and 27 four-digit fields, 109 characters; a
        // partial one waits for later Ticks.
        if (strRxBuffer_.size() < 109) break;
        ParseINSSettings();
      } else {
        SkipToRecord();
      }
    }
    return;
  }

  if (!blnReading) return;
  // Every read sets this to 100, so the hundredth empty poll in a row raises error 11.
  --lngIdleTicks;
  if (lngIdleTicks != 0) return;
  RaiseINSError(11);
  blnOpen = false;
  port_.Close();
  lngCloseTicks = 25;
  lngIdleTicks = 50;
}

// Called again for each stray character: three before an "H" take three calls, each with its own
// search. Without an "H" the whole buffer goes.
void LiteralPump::SkipToRecord() {
  if (strRxBuffer_.find('H') == std::string::npos) {
    strRxBuffer_ = "";
  } else {
    strRxBuffer_.erase(0, 1);
  }
}

// Reads four hex digits as a signed 16-bit number: "FFF9" is 65529, less 65536 gives -7.
std::int32_t LiteralPump::Field(std::size_t position) const {
  const std::string text = strRxBuffer_.substr(position - 1, 4);
  const long v = std::strtol(text.c_str(), nullptr, 16);
  return v >= 0x8000 ? static_cast<std::int32_t>(v - 0x10000) : static_cast<std::int32_t>(v);
}

void LiteralPump::ParseINSData() {
  GYROX = Field(2);
  GYROY = Field(6);
  GYROZ = Field(10);
  ACCELX = Field(14);
  ACCELY = Field(18);
  ACCELZ = Field(22);
  TEMP = Field(26);
  strRxBuffer_.erase(0, 29);
  // Raised last, so a handler reading the fields sees one complete record.
  host_.OnDataReceived();
}

void LiteralPump::ParseINSSettings() {
  for (std::size_t n = 1; n <= 24; ++n) calibration[n - 1] = Field(4 * n - 2);
  intINSInterleave = static_cast<std::int16_t>(Field(98));
  lngINSFilter = Field(102);
  lngINSGain = Field(106);
  strRxBuffer_.erase(0, 109);
  blnAwaitSettings = false;
}

void LiteralPump::ParseINSError() {
  // While settings are awaited, error records are dropped without an event.
  if (blnAwaitSettings) {
    strRxBuffer_.erase(0, 29);
    return;
  }
  lngDeviceError = static_cast<std::int16_t>(Field(2));
  strRxBuffer_.erase(0, 29);
  RaiseINSError(lngDeviceError + 100);
}

void LiteralPump::RaiseINSError(std::int32_t number) {
  std::int32_t ErrorNum = number;
  host_.OnError(ErrorNum);
}

}  // namespace gyrovane::bench
