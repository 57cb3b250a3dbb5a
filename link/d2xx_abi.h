// The calling shape of the vendor's D2XX library, declared by us from its documented behaviour:
// the functions the link binds, as pointer types the loader's symbols are cast to. The test
// library that stands in for the vendor's is checked against the same types, so the two cannot
// drift apart. 32-bit Windows builds of the library use stdcall; every other platform uses the
// compiler's default convention.
#pragma once

#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define GYROVANE_D2XX_CALL __stdcall
#else
#define GYROVANE_D2XX_CALL
#endif

namespace gyrovane::link::d2xx {

// Every value the library passes is 32 bits wide or a pointer, on every platform it ships for.
using FtStatus = std::uint32_t;
using Dword = std::uint32_t;
using FtHandle = void*;

using OpenExFn = FtStatus(GYROVANE_D2XX_CALL*)(void* arg, Dword flags, FtHandle* handle);
using PurgeFn = FtStatus(GYROVANE_D2XX_CALL*)(FtHandle h, Dword mask);
using SetDivisorFn = FtStatus(GYROVANE_D2XX_CALL*)(FtHandle h, std::uint16_t divisor);
using SetDataCharacteristicsFn = FtStatus(GYROVANE_D2XX_CALL*)(FtHandle h, std::uint8_t word_length,
                                                               std::uint8_t stop_bits,
                                                               std::uint8_t parity);
using SetFlowControlFn = FtStatus(GYROVANE_D2XX_CALL*)(FtHandle h, std::uint16_t flow,
                                                       std::uint8_t xon, std::uint8_t xoff);
using SetTimeoutsFn = FtStatus(GYROVANE_D2XX_CALL*)(FtHandle h, Dword read_ms, Dword write_ms);
using SetRtsFn = FtStatus(GYROVANE_D2XX_CALL*)(FtHandle h);
using WriteFn = FtStatus(GYROVANE_D2XX_CALL*)(FtHandle h, void* bytes, Dword count, Dword* written);
using GetQueueStatusFn = FtStatus(GYROVANE_D2XX_CALL*)(FtHandle h, Dword* queued);
using ReadFn = FtStatus(GYROVANE_D2XX_CALL*)(FtHandle h, void* buffer, Dword count, Dword* read);
using CloseFn = FtStatus(GYROVANE_D2XX_CALL*)(FtHandle h);
// How long, in ms, the chip holds received bytes that do not fill a USB packet.
using SetLatencyTimerFn = FtStatus(GYROVANE_D2XX_CALL*)(FtHandle h, std::uint8_t ms);
using CreateDeviceInfoListFn = FtStatus(GYROVANE_D2XX_CALL*)(Dword* count);
// `serial` receives at most 16 bytes and `description` at most 64, each zero-terminated.
using GetDeviceInfoDetailFn = FtStatus(GYROVANE_D2XX_CALL*)(Dword index, Dword* flags, Dword* type,
                                                            Dword* id, Dword* location,
                                                            void* serial, void* description,
                                                            FtHandle* handle);

// The library's codes for the line settings. Only this backend and the test library speak them.
inline constexpr Dword kOpenBySerialNumber = 1;
inline constexpr Dword kPurgeRx = 1;
inline constexpr Dword kPurgeTx = 2;
inline constexpr std::uint32_t kBaudReference = 3'000'000;  // the divisor divides this
inline constexpr std::uint8_t kStopBits1 = 0;
inline constexpr std::uint8_t kStopBits2 = 2;
inline constexpr std::uint8_t kParityNone = 0;
inline constexpr std::uint8_t kParityOdd = 1;
inline constexpr std::uint8_t kParityEven = 2;
inline constexpr std::uint16_t kFlowNone = 0x0000;
inline constexpr std::uint16_t kFlowRtsCts = 0x0100;
// The chips take 1 to 255 ms; the library may refuse 1 (its documents have said 2 at least).
inline constexpr std::uint8_t kLatencyTimerMinMs = 1;
inline constexpr std::uint8_t kLatencyTimerMaxMs = 255;

inline constexpr Dword kSerialBufferSize = 16;
inline constexpr Dword kDescriptionBufferSize = 64;
inline constexpr Dword kDeviceOpenedFlag = 1;

}  // namespace gyrovane::link::d2xx
