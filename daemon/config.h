// The daemon's configuration file (TOML): the sensors it owns and the settings each gets, read
// at the start and again on SIGHUP.
//
//   all = false               # also every sensor the backends list
//   [[sensor]]
//   serial = "A1B2C3D4"
//   backend = "serial"        # auto (default), d2xx, serial, simulated
//   gain = "G8"               # names or values, as the command line takes them
//   filter = "F2"
//   rate = "I100"
//   skew_ppm = 40             # a simulated sensor's clock error
//   profile = "unit7.toml"    # a sensor profile (beside this file, when relative): physical
//                             # values beside the counts; default: the command line's --profile
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/owned_sensor.h"
#include "link/device_list.h"
#include "profile/sensor_profile.h"

namespace gyrovane::daemon {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SensorEntry {
  std::string serial;
  link::Backend backend = link::Backend::Auto;
  Settings settings;
  double skew_ppm = 0;
  std::shared_ptr<const profile::Profile> profile;  // read and checked with the file
};

struct DaemonConfig {
  bool all = false;
  std::vector<SensorEntry> sensors;
};

// Throws ConfigError naming the file, and the line where the fault is one of TOML's.
DaemonConfig ReadConfig(const std::filesystem::path& path);
// The same from text, for tests; `name` stands for the file in messages.
DaemonConfig ParseConfig(const std::string& text, const std::string& name);

}  // namespace gyrovane::daemon
