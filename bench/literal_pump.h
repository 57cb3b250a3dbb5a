// The receive pump written exactly the way its algorithm reads, as the yardstick the real pump
// is measured against: one string receive buffer whose front is erased for every record, a
// resynchronisation that searches the whole buffer for "H" to drop a single character, and
// every field converted by a string-to-number call on its own copy of four characters. It reads
// whatever the poll reports in one read, as the algorithm asks.
//
// Only the benchmark uses it. It decodes data, settings and error records into its own fields
// and raises the same events through the same Host, so both pumps pay for the same host work.
#pragma once

#include <cstdint>
#include <string>

#include "control/host.h"
#include "link/link.h"

namespace gyrovane::bench {

class LiteralPump {
 public:
  LiteralPump(Host& host, link::Port& port) : host_(host), port_(port) {}

  void Tick();

  // The stream state the benchmark sets and compares.
  bool blnOpen = true;
  bool blnReading = true;
  bool blnAwaitSettings = false;
  std::int32_t GYROX = 0, GYROY = 0, GYROZ = 0, ACCELX = 0, ACCELY = 0, ACCELZ = 0, TEMP = 0;
  std::int32_t calibration[24] = {};
  std::int32_t lngINSFilter = 0, lngINSGain = 0;
  std::int16_t intINSInterleave = 0;
  std::int32_t lngMaxQueue = 0;
  const std::string& strRxBuffer() const { return strRxBuffer_; }

 private:
  void SkipToRecord();
  void ParseINSData();
  void ParseINSSettings();
  void ParseINSError();
  std::int32_t Field(std::size_t position) const;  // 1-based, as the record tables count
  void RaiseINSError(std::int32_t number);

  Host& host_;
  link::Port& port_;
  std::int32_t lngStatus = 0;
  std::int32_t lngQueueBytes = 0;
  std::int32_t lngBytesRead = 0;
  std::int32_t lngIdleTicks = 0;
  std::int32_t lngCloseTicks = 0;
  std::int32_t lngDeviceError = 0;
  std::string strReadBuffer_ = std::string(4096, '\0');
  std::string strRxBuffer_;
};

}  // namespace gyrovane::bench
