/*
 * Converts sensor records between text and numbers: a type character followed by signed 16-bit
 * values, each written as four hex digits. The decoders read fields at fixed offsets in a record
 * that the receive pump has already classified as complete; the encoders write the same layout for
 * settings and errors, so both directions must change together. The search for the next type
 * character lets the pump step over noise. Apart from constant tables there is no shared state.
 */
#include "control/records.h"

#include <bit>
#include <cstring>

namespace gyrovane::records {

namespace {

// Digit values by character, -1 for a character that is not a hex digit.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  return t;
}();

constexpr int HexValue(char c) {
  // Plain char may be signed, so without the cast a byte above 0x7F would become a wild index.
  return kHexValue[static_cast<unsigned char>(c)];
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

// Stops at the first character that is not a hex digit and keeps the value so far: "12G4" gives
// 0x12, 18, and an empty field gives 0.
std::int16_t detail::DecodeRun(std::string_view field) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < kFieldWidth && i < field.size(); ++i) {
    const int d = HexValue(field[i]);
    if (d < 0) break;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  // Two's complement by hand: "FFFE" is 65534, less 65536 gives -2.
  return static_cast<std::int16_t>(v >= 0x8000 ? static_cast<std::int32_t>(v) - 0x10000
                                               : static_cast<std::int32_t>(v));
}

namespace {

// The field that stands at `offset` of a record.
std::int32_t FieldAt(std::string_view record, std::size_t offset) {
  return DecodeField(record.substr(offset, kFieldWidth));
}

}  // namespace

constexpr std::array<std::int16_t, 65536> detail::kPairValue = [] {
  std::array<std::int16_t, 65536> t{};
  t.fill(-1);
  constexpr std::string_view kDigits = "0123456789ABCDEFabcdef";
  for (const char first : kDigits) {
    for (const char second : kDigits) {
      const auto a = static_cast<unsigned char>(first), b = static_cast<unsigned char>(second);
      // The index is the two adjacent characters read as one native 16-bit number. On a
      // little-endian machine "1F" (0x31, 0x46) lands at 0x4631 and holds 31; pairs with a
      // non-digit keep -1.
      const std::size_t index =
          std::endian::native == std::endian::little ? (b << 8 | a) : (a << 8 | b);
      t[index] = static_cast<std::int16_t>(HexValue(first) << 4 | HexValue(second));
    }
  }
  return t;
}();

Settings DecodeSettings(std::string_view r) {
  using L = SettingsLayout;
  Settings s{};
  for (std::size_t i = 0; i < L::kCalibrationFields; ++i) {
    s.calibration[i] = FieldAt(r, L::Calibration(i));
  }
  s.interleave = static_cast<std::int16_t>(FieldAt(r, L::kInterleave));
  s.filter = FieldAt(r, L::kFilter);
  s.gain = FieldAt(r, L::kGain);
  return s;
}

std::int16_t DecodeErrorCode(std::string_view r) {
  return DecodeField(r.substr(1, kFieldWidth));
}

// Returns the full length when no type character is present, so the caller can drop everything.
std::size_t detail::DistanceToRecordType(std::string_view b) {
  // One memchr per type character, each bounded by the nearest found so far: line noise can
  // fill the whole buffer, and a test of every character against the set costs ten times more.
  std::size_t next = b.size();
  for (const char type : {kDataType, kSettingsType, kErrorType}) {
    if (const void* p = std::memchr(b.data(), type, next)) {
      next = static_cast<std::size_t>(static_cast<const char*>(p) - b.data());
    }
  }
  return next;
}

void EncodeField(std::int32_t value, char* out) {
  // Keeps the low 16 bits, so -2 becomes "FFFE" and 70000 wraps to "1170". Exactly four characters
  // are written, with no terminator.
  const auto v = static_cast<std::uint16_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = kHexDigits[(v >> (12 - 4 * i)) & 0xF];
}

std::array<char, kDataLength> EncodeData(const Sample& s) {
  std::array<char, kDataLength> r{};
  r[0] = kDataType;
  const std::int32_t v[7] = {s.gyro_x, s.gyro_y, s.gyro_z, s.accel_x, s.accel_y, s.accel_z, s.temp};
  for (int i = 0; i < 7; ++i) EncodeField(v[i], &r[1 + 4 * i]);
  return r;
}

std::array<char, kSettingsLength> EncodeSettings(const Settings& s) {
  std::array<char, kSettingsLength> r{};
  using L = SettingsLayout;
  r[0] = kSettingsType;
  for (std::size_t i = 0; i < L::kCalibrationFields; ++i) {
    EncodeField(s.calibration[i], &r[L::Calibration(i)]);
  }
  EncodeField(s.interleave, &r[L::kInterleave]);
  EncodeField(s.filter, &r[L::kFilter]);
  EncodeField(s.gain, &r[L::kGain]);
  return r;
}

std::array<char, kErrorLength> EncodeError(std::int32_t code) {
  std::array<char, kErrorLength> r{};
  // Positions after the code's four digits stay '0' rather than null bytes.
  std::memset(r.data(), '0', r.size());
  r[0] = kErrorType;
  EncodeField(code, &r[1]);
  return r;
}

}  // namespace gyrovane::records
