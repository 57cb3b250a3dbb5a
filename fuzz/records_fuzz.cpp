// The record codec on arbitrary bytes. Each input is copied into a heap block of exactly its
// size, so AddressSanitizer sees any read past the end. Besides not crashing, the codec must
// agree with a plain character-by-character reading of the field rule, frame only what is
// there, and always make progress when it skips.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "control/records.h"

namespace {

using namespace gyrovane::records;

// Aborting, rather than returning, is what makes the fuzzer record the input as a crash. Since
// this does not return, code after a failed check can rely on the condition that check tested.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "records_fuzz: %s\n", what);
  std::abort();
}

// The field rule, spelled out the slow way.
std::int32_t PlainField(std::string_view f) {
  std::uint32_t v = 0;
  // Reads up to four hex digits and stops at the first other character, so "1G23" gives 1 and an
  // empty field gives 0.
  for (std::size_t i = 0; i < 4 && i < f.size(); ++i) {
    const char c = f[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      break;
    }
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  // Sixteen-bit two's complement: "FFFE" is 65534, less 65536 gives -2. Fewer than four digits
  // cannot reach 0x8000, so "FFF" stays 4095.
  return v >= 0x8000 ? static_cast<std::int32_t>(v) - 0x10000 : static_cast<std::int32_t>(v);
}

bool IsType(char c) {
  return c == kDataType || c == kSettingsType || c == kErrorType;
}

void CheckFraming(std::string_view b) {
  const Framing f = Classify(b);
  switch (f.front) {
    case Front::NeedMore:
      // Waiting is right in two cases only: fewer characters than the shortest record, or a
      // settings record still arriving. Anywhere else a caller would wait on bytes it could
      // already use.
      if (b.size() >= kShortestRecord && !(b[0] == kSettingsType && b.size() < kSettingsLength)) {
        Fail("waits for more although a record or noise is complete");
      }
      break;
    case Front::Data:
    case Front::Error:
      if (b.size() < kDataLength || f.length != kDataLength) Fail("short data or error record");
      // The length check above has already ruled out an empty buffer, so b[0] exists here.
      if (b[0] != (f.front == Front::Data ? kDataType : kErrorType)) Fail("wrong record type");
      break;
    case Front::Settings:
      if (b.size() < kSettingsLength || f.length != kSettingsLength || b[0] != kSettingsType) {
        Fail("bad settings framing");
      }
      break;
    case Front::Skip:
      if (b.size() < kShortestRecord) Fail("skips in a buffer too short to examine");
      // A zero length would make a caller loop forever on the same bytes. This check also keeps
      // the loop below inside the buffer.
      if (f.length == 0 || f.length > b.size()) Fail("a skip that makes no progress or overruns");
      for (std::size_t i = 0; i < f.length; ++i) {
        if (IsType(b[i])) Fail("skipped over a record type character");
      }
      // A skip must run right up to the next type character, or to the end of the buffer when
      // there is none.
      if (f.length < b.size() && !IsType(b[f.length])) Fail("stopped short of a record type");
      break;
  }
}

void CheckDecoders(std::string_view b) {
  // Takes the last 0 to 4 characters, so a short field ends exactly where the heap block does and
  // an over-read is caught.
  for (std::size_t k = 0; k <= 4 && k <= b.size(); ++k) {
    const std::string_view tail = b.substr(b.size() - k);  // fields shorter than four included
    if (DecodeField(tail) != PlainField(tail)) Fail("DecodeField disagrees on a short field");
  }
  // Written as i + 4 <= size because size() - 4 would wrap around for inputs under four bytes.
  for (std::size_t i = 0; i + 4 <= b.size(); ++i) {
    if (DecodeField(b.substr(i, 4)) != PlainField(b.substr(i, 4))) Fail("DecodeField disagrees");
  }
  if (b.size() >= kDataLength) {
    const Sample s = DecodeData(b);
    const std::int32_t v[7] = {s.gyro_x,  s.gyro_y,  s.gyro_z, s.accel_x,
                               s.accel_y, s.accel_z, s.temp};
    for (std::size_t i = 0; i < 7; ++i) {
      // Character 0 is the record type, so field i starts at 1 + 4 * i: the first covers 1 to 4
      // and the seventh 25 to 28.
      if (v[i] != PlainField(b.substr(1 + 4 * i, 4))) Fail("DecodeData disagrees");
    }
    // Compares decoded values, not text: a field such as "1G23" decodes to 1 and need not be
    // encoded back to the same characters.
    if (DecodeData({EncodeData(s).data(), kDataLength}) != s) Fail("data does not round-trip");
    if (DecodeErrorCode(b) != PlainField(b.substr(1, 4))) Fail("DecodeErrorCode disagrees");
  }
  if (b.size() >= kSettingsLength) {
    const Settings s = DecodeSettings(b);
    for (std::size_t n = 1; n <= 24; ++n) {
      // Here n counts from 1, so 4 * n - 3 gives 1 for the first field and 93 for the 24th, which
      // ends at 96. The last three fields follow at 97, 101 and 105.
      if (s.calibration[n - 1] != PlainField(b.substr(4 * n - 3, 4))) Fail("settings disagree");
    }
    if (s.interleave != PlainField(b.substr(97, 4)) || s.filter != PlainField(b.substr(101, 4)) ||
        s.gain != PlainField(b.substr(105, 4))) {
      Fail("settings disagree in the last three fields");
    }
    if (DecodeSettings({EncodeSettings(s).data(), kSettingsLength}) != s) {
      Fail("settings do not round-trip");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::unique_ptr<char[]> copy(new char[size]);
  // An empty input may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size != 0) std::memcpy(copy.get(), data, size);
  const std::string_view b(copy.get(), size);
  CheckFraming(b);
  CheckDecoders(b);
  return 0;
}
