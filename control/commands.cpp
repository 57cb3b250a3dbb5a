// The configuration commands: the two-byte gain, filter and output-rate settings and the
// parameter-string upload.
#include <array>
#include <string>

#include "control/gyrovane.h"
#include "control/trim.h"
#include "link/text.h"

namespace gyrovane {

namespace {
std::u16string Decimal(int n) {
  const std::string s = std::to_string(n);
  return {s.begin(), s.end()};
}
}  // namespace

// Sends the setting's letter and the digit of `value`; false (after the message) when the link
// is not open. A value outside the enumeration is refused before anything is sent: its decimal
// text has more than one character, and only two bytes go out, so the sensor would get a
// different setting from the one the control stores.
bool Gyrovane::SendSetting(const protocol::Setting& setting, std::int32_t value, const char* what) {
  if (s_.blnOpen != kTrue) {
    host_.MessageBox(std::u16string(TrimSpaces(INSSerialNumber())) + u" Not Open!");
    return false;
  }
  if (!setting.Holds(value)) throw InvalidArgumentError(what);
  const std::array<char, 2> command = setting.Command(value);
  if (WriteCommand({command.data(), command.size()}, 2) != 0) RaiseINSError(s_.lngStatus);
  return true;
}

VariantResult Gyrovane::setINSGain(std::int32_t New_INSGain) {
  if (!SendSetting(protocol::kGain, New_INSGain,
                   "Invalid procedure call or argument: gain must be 0 to 7"))
    return 1;
  s_.lngINSGain = New_INSGain;
  return 0;
}

VariantResult Gyrovane::setINSFilter(std::int32_t New_INSFilter) {
  if (!SendSetting(protocol::kFilter, New_INSFilter,
                   "Invalid procedure call or argument: filter must be 0 to 3"))
    return 1;
  s_.lngINSFilter = New_INSFilter;
  return 0;
}

VariantResult Gyrovane::setINSInterleave(std::int32_t New_INSInterleave) {
  if (!SendSetting(protocol::kRate, New_INSInterleave,
                   "Invalid procedure call or argument: output rate must be 0 to 9"))
    return 1;
  s_.intINSInterleave = static_cast<std::int16_t>(New_INSInterleave);
  return 0;
}

std::int32_t Gyrovane::SetParameters(std::u16string_view ParString) {
  if (s_.blnReading == kTrue) {
    host_.MessageBox(u"Sensor reading, close sensor");
    return 1;
  }
  if (s_.blnOpen != kTrue) {
    host_.MessageBox(u"Sensor closed, open sensor");
    return 1;
  }
  s_.intStarCount = 0;
  std::u16string text(ParString);
  const char16_t first = text.empty() ? u'\0' : text.front();
  if (protocol::IsCountedParameters(first)) {
    // The count and the scan position are 16-bit: a text this long cannot be scanned.
    if (text.size() >= 32767) throw OverflowError("Overflow: parameter string too long");
    const auto length = static_cast<std::int16_t>(text.size());
    for (s_.intCharPos = 1; s_.intCharPos <= length; ++s_.intCharPos) {
      if (text[static_cast<std::size_t>(s_.intCharPos - 1)] == protocol::kParameterSeparator) {
        ++s_.intStarCount;
      }
    }
    if (s_.intStarCount != protocol::kParameterSeparators) {
      host_.MessageBox(u"Wrong number of parameters" + Decimal(s_.intStarCount));
      return 1;
    }
  } else if (first == protocol::kParametersZ) {
    text.resize(1);
  } else {
    return 1;
  }
  const std::string bytes = link::ToAnsi(text);
  const link::Status st = WriteCommand(bytes, static_cast<std::uint32_t>(bytes.size()));
  if (s_.lngBytesWritten == static_cast<std::int32_t>(text.size()) && st == 0) return 0;
  host_.MessageBox(u"Set Parameters failed");
  return 1;
}

}  // namespace gyrovane
