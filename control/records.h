// The sensor's inbound records, decoded as pure functions over bytes: no state, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define GYROVANE_RECORDS_SSE2 1
#endif

namespace gyrovane::records {

inline constexpr std::size_t kFieldWidth = 4;
inline constexpr std::size_t kDataLength = 29;  // also the error record's length
inline constexpr std::size_t kErrorLength = 29;
inline constexpr std::size_t kSettingsLength = 109;
inline constexpr std::size_t kShortestRecord = 29;
inline constexpr char kDataType = 'H';
inline constexpr char kSettingsType = 'S';
inline constexpr char kErrorType = '?';

// Where each field of a settings record stands, counted from 0 at its type character: the 24
// calibration fields one after another from 1, then the output rate, the filter and the gain,
// each kFieldWidth characters.
struct SettingsLayout {
  static constexpr std::size_t kCalibrationFields = 24;
  static constexpr std::size_t kCalibration = 1;  // field i (0..23) at kCalibration + 4 * i
  static constexpr std::size_t kInterleave = kCalibration + kCalibrationFields * kFieldWidth;
  static constexpr std::size_t kFilter = kInterleave + kFieldWidth;
  static constexpr std::size_t kGain = kFilter + kFieldWidth;
  static constexpr std::size_t Calibration(std::size_t i) { return kCalibration + kFieldWidth * i; }
};
static_assert(SettingsLayout::kInterleave == 97 && SettingsLayout::kFilter == 101 &&
              SettingsLayout::kGain == 105);
static_assert(SettingsLayout::kGain + kFieldWidth == kSettingsLength,
              "the gain is the settings record's last field");

namespace detail {
// Two characters read as two hex digits, indexed by the two bytes as one native 16-bit load
// sees them; -1 unless both are digits. A field costs two look-ups and no branch per digit
// (the digits of a live stream are random, so branches on them mispredict). Measured against
// four look-ups in a 256-entry digit table, this keeps the pump 22-30 times faster than the
// literal pump on clean streams, where the digit table gives 15-19 times.
extern const std::array<std::int16_t, 65536> kPairValue;
// The leading-run rule for a field that is not four digits.
std::int16_t DecodeRun(std::string_view field);

// The four characters at `p` as a field.
inline std::int16_t DecodeFieldAt(const char* p) {
  std::uint16_t first, second;
  std::memcpy(&first, p, 2);
  std::memcpy(&second, p + 2, 2);
  const int high = kPairValue[first], low = kPairValue[second];
  if ((high | low) >= 0) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(high << 8 | low));
  }
  return DecodeRun({p, 4});
}
}  // namespace detail

// A four-character field: its leading run of hex digits (0-9, A-F, a-f) read as a 16-bit
// two's-complement number; an empty run is 0. "7FFF" 32767, "8000" -32768, "12G4" 18.
// Only the first four characters are looked at. Inline, like DecodeData: the pump calls them
// for every record, and a call into another file costs about as much as the decoding.
inline std::int16_t DecodeField(std::string_view field) {
  return field.size() >= kFieldWidth ? detail::DecodeFieldAt(field.data())
                                     : detail::DecodeRun(field);
}

struct Sample {
  std::int32_t gyro_x, gyro_y, gyro_z, accel_x, accel_y, accel_z, temp;
  bool operator==(const Sample&) const = default;
};
static_assert(sizeof(Sample) == 7 * sizeof(std::int32_t), "a sample is its seven fields");

#if GYROVANE_RECORDS_SSE2
namespace detail {
// Sixteen characters as their hex digits' values, one a byte; false unless every one is a
// digit (0-9, A-F, a-f).
inline bool HexDigits16(const char* p, __m128i* values) {
  const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i digit = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
  const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
  // Setting bit 5 makes "A"-"F" "a"-"f" and moves no other character into that range.
  const __m128i letter = _mm_sub_epi8(_mm_or_si128(chars, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
  if (_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) != 0xFFFF) return false;
  *values = _mm_or_si128(_mm_and_si128(is_digit, digit),
                         _mm_and_si128(is_letter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
  return true;
}

// Four fields from the digit values of their sixteen characters: each 32-bit lane's four
// digits, first the most significant, as a 16-bit two's-complement number.
inline __m128i FieldsOfDigits(__m128i d) {
  // In each 16-bit lane the two digits as one byte: first << 4 | second.
  const __m128i bytes =
      _mm_and_si128(_mm_or_si128(_mm_slli_epi16(d, 4), _mm_srli_epi16(d, 8)), _mm_set1_epi16(0xFF));
  // In each 32-bit lane the two bytes as one 16-bit number, sign-extended.
  const __m128i words = _mm_or_si128(_mm_slli_epi32(bytes, 8), _mm_srli_epi32(bytes, 16));
  return _mm_srai_epi32(_mm_slli_epi32(words, 16), 16);
}
}  // namespace detail
#endif

// A byte's time on the line: 500,000 baud, with a start and a stop bit.
inline constexpr std::int64_t kByteTimeUs = 20;
// A data record's: the sample taken at a moment arrives this much later at the earliest.
inline constexpr std::int64_t kDataRecordLineUs =
    static_cast<std::int64_t>(kDataLength) * kByteTimeUs;

// How much of a data record `pending` (the receive buffer's remainder after a read) holds when
// it begins one, else 0. A read that cut a record in two says when that record was being sent:
// its first byte was on the line that many byte times before the read at the latest.
inline std::uint32_t PartialDataBytes(std::string_view pending) {
  return !pending.empty() && pending.front() == kDataType
             ? static_cast<std::uint32_t>(pending.size())
             : 0u;
}

struct Settings {
  std::array<std::int32_t, SettingsLayout::kCalibrationFields>
      calibration;  // ZERO_GYRO_X .. TCGAIN_ACCEL_Z
  std::int16_t interleave;
  std::int32_t filter;
  std::int32_t gain;
  bool operator==(const Settings&) const = default;
};

// Each takes a view whose first character is the type character and which holds the whole
// record (kDataLength / kSettingsLength / kErrorLength characters at least: the pump decodes
// only what Classify found complete).
inline Sample DecodeData(std::string_view record) {
  const char* r = record.data();
#if GYROVANE_RECORDS_SSE2
  // A record of digits alone, as every record of a working stream is, in two overlapping loads
  // of sixteen characters (fields 1-4 and 4-7) and no look-up: a nanosecond of the pump's nine
  // a record less than two table look-ups a field, which a record with any other character
  // still takes.
  __m128i first, last;
  if (detail::HexDigits16(r + 1, &first) && detail::HexDigits16(r + 13, &last)) {
    // Each field taken from its lane: stored as two overlapping vectors, the sample would be
    // read back a field or two at a time across both stores, which the processor cannot
    // forward from its store buffer and makes wait for them.
    const __m128i a = detail::FieldsOfDigits(first), b = detail::FieldsOfDigits(last);
    return {_mm_cvtsi128_si32(a),
            _mm_cvtsi128_si32(_mm_shuffle_epi32(a, 1)),
            _mm_cvtsi128_si32(_mm_shuffle_epi32(a, 2)),
            _mm_cvtsi128_si32(b),
            _mm_cvtsi128_si32(_mm_shuffle_epi32(b, 1)),
            _mm_cvtsi128_si32(_mm_shuffle_epi32(b, 2)),
            _mm_cvtsi128_si32(_mm_shuffle_epi32(b, 3))};
  }
#endif
  using detail::DecodeFieldAt;
  return {DecodeFieldAt(r + 1),  DecodeFieldAt(r + 5),  DecodeFieldAt(r + 9), DecodeFieldAt(r + 13),
          DecodeFieldAt(r + 17), DecodeFieldAt(r + 21), DecodeFieldAt(r + 25)};
}
Settings DecodeSettings(std::string_view record);
std::int16_t DecodeErrorCode(std::string_view record);

// What the front of a receive buffer holds.
enum class Front {
  NeedMore,  // fewer than 29 characters, or an incomplete settings record: wait for more
  Data,      // a complete data record
  Settings,  // a complete settings record
  Error,     // a complete error record
  Skip,      // characters that begin no record; `length` of them are to be dropped
};
struct Framing {
  Front front;
  std::size_t length;  // characters the record (or the run to skip) occupies
};

namespace detail {
// Characters in front of the first record type character; all of them when there is none.
std::size_t DistanceToRecordType(std::string_view buffer);
}  // namespace detail

// Classifies the buffer's front. Characters in front of the next record type ("H", "S" or "?")
// are skipped in one step, the whole buffer when it holds no type character at all. Inline for
// the same reason as the decoders.
inline Framing Classify(std::string_view buffer) {
  if (buffer.size() < kShortestRecord) return {Front::NeedMore, 0};
  switch (buffer.front()) {
    case kDataType:
      return {Front::Data, kDataLength};
    case kErrorType:
      return {Front::Error, kErrorLength};
    case kSettingsType:
      if (buffer.size() < kSettingsLength) return {Front::NeedMore, 0};
      return {Front::Settings, kSettingsLength};
    default:
      return {Front::Skip, detail::DistanceToRecordType(buffer)};
  }
}

// Encoders, for the simulated sensor and tests: upper-case hex, four digits per field.
void EncodeField(std::int32_t value, char* out);
std::array<char, kDataLength> EncodeData(const Sample& s);
std::array<char, kSettingsLength> EncodeSettings(const Settings& s);
std::array<char, kErrorLength> EncodeError(std::int32_t code);

}  // namespace gyrovane::records
