// The control's numbers in words: errors, settings and face colours for people at a terminal,
// and the setting names they type back in (G8, F2, I100).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/protocol.h"

namespace gyrovane::sensor {

// "11: the sensor stopped sending for one second", "105: sensor error 5", "4: link: I/O error".
std::string ErrorInWords(std::int32_t number);

// "G8", "F2", "I100"; "G? (12)" for a value outside the enumeration.
std::string SettingName(const protocol::Setting& setting, std::int32_t value);
// "gain G8, filter F2, output rate I100 = 100 records/s".
std::string SettingsInWords(std::int32_t gain, std::int32_t filter, std::int32_t interleave);

// A setting as typed: its name ("G8", case-insensitive) or its value in the enumeration ("4").
std::optional<std::int32_t> ParseSetting(const protocol::Setting& setting, std::string_view text);
// The accepted names, for help texts and error messages: "G1 G2 G4 G5 G8 G10 G16 G20".
std::string SettingChoices(const protocol::Setting& setting);
// The accepted values: "0-7".
std::string SettingRange(const protocol::Setting& setting);

}  // namespace gyrovane::sensor
