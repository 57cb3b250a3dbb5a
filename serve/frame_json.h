// The live view's messages to a page, as JSON text: a frame of points, and the sensor's status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "serve/frame_builder.h"
#include "serve/live_sensor.h"

namespace gyrovane::serve {

// {"from":..,"reset":..,"t":[..],"v":[[gyro x..],..]}: the channels as columns, as the plot
// takes them; in counts, or in a profile's units to seven significant digits.
std::string FrameJson(const Frame& frame);
// What the page's plots are in: {"name":..,"units":{"gyro":"rad/s",..}} for the groups the
// profile converts (the others stay counts), or null without a profile.
std::string ProfileJson(const profile::Profile* profile);
// The face in words, the counters, the notices given, and the settings and calibration when
// `with_info`.
std::string StatusJson(const Status& status, const std::vector<Notice>& notices, bool with_info);

}  // namespace gyrovane::serve
