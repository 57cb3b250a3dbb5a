// The control's numbers in words: errors, settings and face colours for people at a terminal,
// and the setting names they type back in (G8, F2, I100).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/protocol.h"

namespace gyrovane::sensor {

// What an error number means, with the number kept for reference and searches: "the sensor was
// unplugged or its link failed (error 4: I/O error)", "the sensor reported its error 5
// (error 105)". Every host prints these words as they are.
std::string ErrorInWords(std::int32_t number);

// "G8", "F2", "I100"; "G? (12)" for a value outside the enumeration.
std::string SettingName(const protocol::Setting& setting, std::int32_t value);
// "gain G8, filter F2, output rate I100 = 100 records/s".
std::string SettingsInWords(std::int32_t gain, std::int32_t filter, std::int32_t interleave);

// What marks a number as the protocol's code of a setting rather than the figure in its name.
inline constexpr std::string_view kCodePrefix = "code:";

// A setting as typed: its name ("G8", case-insensitive), the figure its name carries ("8" for
// G8, "2" for F2, "100" for I100), or the protocol's code in the explicit form "code:4".
std::optional<std::int32_t> ParseSetting(const protocol::Setting& setting, std::string_view text);
// The accepted names, for help texts and error messages: "G1 G2 G4 G5 G8 G10 G16 G20".
std::string SettingChoices(const protocol::Setting& setting);
// The accepted codes: "code:0-7".
std::string SettingRange(const protocol::Setting& setting);
// All three forms, for help texts and error messages:
// "G1 ... G20, the figure alone (8 for G8) or the protocol's code as code:0-7 (code:4 for G8)".
std::string SettingAccepted(const protocol::Setting& setting);

}  // namespace gyrovane::sensor
