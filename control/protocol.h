// What the host side says to the sensor: the one-byte commands, the settings that a letter and
// a digit select, and the parameter strings. Everything that sends, answers, records or shows
// these (the control, the simulated sensor, capture replay, the command line) takes them from
// here. The records the sensor sends back are laid out in control/records.h.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace gyrovane {

// The settings' values as the automation interface names them. Each value is the digit sent
// after the setting's letter, and each name carries the figure that the value selects.
enum enuINSGain : std::int32_t {
  G1 = 0,
  G2 = 1,
  G4 = 2,
  G5 = 3,
  G8 = 4,
  G10 = 5,
  G16 = 6,
  G20 = 7
};
enum enuINSFilter : std::int32_t { F0 = 0, F1 = 1, F2 = 2, F3 = 3 };
enum enuINSInterleave : std::int32_t {
  I500 = 0,
  I250 = 1,
  I166 = 2,
  I100 = 3,
  I50 = 4,
  I20 = 5,
  I10 = 6,
  I5 = 7,
  I2 = 8,
  I1 = 9
};

namespace protocol {

// --- One-byte commands. ---
inline constexpr char kRequestSettings = 'T';  // answered with one settings record
inline constexpr char kStartStream = 'S';
inline constexpr char kStopStream = 'E';

// A one-byte command as the bytes that are written.
constexpr std::string_view Bytes(const char& command) {
  return {&command, 1};
}
// Whether `bytes` are one of the one-byte commands, written alone.
constexpr bool IsOneByteCommand(std::string_view bytes) {
  return bytes == Bytes(kRequestSettings) || bytes == Bytes(kStartStream) ||
         bytes == Bytes(kStopStream);
}

// --- Settings: two bytes each, the setting's letter and the digit of the value. ---
struct Setting {
  char letter;
  std::string_view what;                    // "gain", for people
  std::span<const std::string_view> names;  // by value: names[value]

  constexpr std::int32_t max() const { return static_cast<std::int32_t>(names.size()) - 1; }
  constexpr bool Holds(std::int32_t value) const { return value >= 0 && value <= max(); }
  // The name of a value; empty outside the enumeration.
  constexpr std::string_view Name(std::int32_t value) const {
    return Holds(value) ? names[static_cast<std::size_t>(value)] : std::string_view();
  }
  // The command that selects `value`, which the setting must hold.
  constexpr std::array<char, 2> Command(std::int32_t value) const {
    return {letter, static_cast<char>('0' + value)};
  }
};

inline constexpr std::array<std::string_view, 8> kGainNames = {"G1", "G2",  "G4",  "G5",
                                                               "G8", "G10", "G16", "G20"};
inline constexpr std::array<std::string_view, 4> kFilterNames = {"F0", "F1", "F2", "F3"};
inline constexpr std::array<std::string_view, 10> kRateNames = {
    "I500", "I250", "I166", "I100", "I50", "I20", "I10", "I5", "I2", "I1"};

inline constexpr Setting kGain{'G', "gain", kGainNames};
inline constexpr Setting kFilter{'F', "filter", kFilterNames};
inline constexpr Setting kRate{'I', "output rate", kRateNames};
inline constexpr std::array<const Setting*, 3> kSettings = {&kGain, &kFilter, &kRate};

static_assert(kGain.max() == G20 && kFilter.max() == F3 && kRate.max() == I1);

// The setting a command letter selects, or null.
constexpr const Setting* SettingOf(char letter) {
  for (const Setting* s : kSettings) {
    if (s->letter == letter) return s;
  }
  return nullptr;
}

// The time from one data record to the next at each output rate, by value. The sensor divides
// one 500 Hz clock by 1, 2, 3, 5, ... 500, so I166 is really 500/3 records a second.
inline constexpr std::array<std::int64_t, 10> kRecordPeriodUs = {
    2'000, 4'000, 6'000, 10'000, 20'000, 50'000, 100'000, 200'000, 500'000, 1'000'000};
static_assert(kRecordPeriodUs.size() == kRateNames.size());

// Whole records per second at each output rate, by value: the figure each name carries.
inline constexpr std::array<int, 10> kRecordsPerSecond = [] {
  std::array<int, 10> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int>(1'000'000 / kRecordPeriodUs[i]);
  }
  return out;
}();

namespace detail {
constexpr bool NamesCarryTheRates() {
  for (std::size_t i = 0; i < kRateNames.size(); ++i) {
    int figure = 0;
    for (char c : kRateNames[i].substr(1)) figure = 10 * figure + (c - '0');
    if (figure != kRecordsPerSecond[i]) return false;
  }
  return true;
}
static_assert(NamesCarryTheRates());
}  // namespace detail

// Records per second of an output-rate value; 0 outside the enumeration.
constexpr int RecordsPerSecond(std::int32_t rate) {
  return kRate.Holds(rate) ? kRecordsPerSecond[static_cast<std::size_t>(rate)] : 0;
}

// --- Parameter strings. ---
// A string that begins with 'P' or 'N' goes out whole and must hold exactly 27 '*'; one that
// begins with 'Z' goes out as that one byte. The sensor reads the rest; the host only counts.
inline constexpr char kParametersP = 'P';
inline constexpr char kParametersN = 'N';
inline constexpr char kParametersZ = 'Z';
inline constexpr char kParameterSeparator = '*';
inline constexpr int kParameterSeparators = 27;

// Whether a text beginning with `first` is a parameter string that must hold the separators.
constexpr bool IsCountedParameters(char16_t first) {
  return first == kParametersP || first == kParametersN;
}
// Whether a text beginning with `first` is any kind of parameter string.
constexpr bool IsParameters(char16_t first) {
  return IsCountedParameters(first) || first == kParametersZ;
}

}  // namespace protocol
}  // namespace gyrovane
