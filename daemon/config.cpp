/*
 * Turns the daemon's TOML text into a DaemonConfig, or throws at the first fault it meets, so that
 * a caller never gets a half-read configuration. ReadConfig loads the bytes and passes them on
 * with the path as `name`, which ParseConfig uses both to begin its messages and to find relative
 * profiles. Each [[sensor]] table becomes one SensorEntry, its gain, filter and rate going through
 * ReadSetting.
 */
#include "daemon/config.h"

#include <toml++/toml.h>

#include <fstream>
#include <sstream>

#include "control/protocol.h"
#include "link/serial_number.h"
#include "sensor/backends.h"
#include "sensor/words.h"

namespace gyrovane::daemon {

namespace {

// Tells a key left out from a key at fault: the first gives nullopt, the second throws. An integer
// becomes text first, so 8 and "8" take the same way through ParseSetting; a float or a boolean
// enters neither branch and is refused below.
std::optional<std::int32_t> ReadSetting(const toml::table& entry, const char* key,
                                        const protocol::Setting& setting,
                                        const std::string& where) {
  const toml::node* node = entry.get(key);
  if (node == nullptr) return std::nullopt;
  std::optional<std::int32_t> value;
  if (node->is_string()) {
    value = sensor::ParseSetting(setting, node->as_string()->get());
  } else if (node->is_integer()) {
    // As on the command line: a plain number is the figure in the name (8 is G8).
    value = sensor::ParseSetting(setting, std::to_string(node->as_integer()->get()));
  }
  if (!value) {
    throw ConfigError(where + ": " + key + " is not a setting; use " +
                      sensor::SettingAccepted(setting));
  }
  return value;
}

}  // namespace

DaemonConfig ParseConfig(const std::string& text, const std::string& name) {
  toml::table root;
  try {
    root = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    throw ConfigError(name + ":" + std::to_string(e.source().begin.line) + ": " +
                      std::string(e.description()));
  }
  DaemonConfig config;
  // Checked so that a misspelt key, such as `sensors`, refuses the file instead of being ignored
  // with everything under it.
  for (const auto& [key, node] : root) {
    if (key != "all" && key != "sensor") {
      throw ConfigError(name + ": unknown key " + std::string(key.str()) +
                        " (the keys are all and [[sensor]])");
    }
  }
  if (const toml::node* all = root.get("all")) {
    // Checked by type: toml++ would read a number as a boolean.
    if (!all->is_boolean()) throw ConfigError(name + ": all must be true or false");
    config.all = all->as_boolean()->get();
  }
  if (const toml::node* list = root.get("sensor")) {
    // A plain [sensor] header makes a table, not an array, so as_array gives null and the file is
    // refused.
    const toml::array* sensors = list->as_array();
    if (sensors == nullptr)
      throw ConfigError(name + ": sensor must be a list of [[sensor]] tables");
    for (const toml::node& item : *sensors) {
      const toml::table* entry = item.as_table();
      const std::string where =
          name + ":" + std::to_string(item.source().begin.line) + ": [[sensor]]";
      if (entry == nullptr) throw ConfigError(where + " must be a table");
      for (const auto& [key, value] : *entry) {
        const std::string k(key.str());
        if (k != "serial" && k != "backend" && k != "gain" && k != "filter" && k != "rate" &&
            k != "skew_ppm" && k != "profile") {
          throw ConfigError(where + ": unknown key " + k);
        }
      }
      SensorEntry s;
      const auto serial = entry->get("serial") ? entry->get("serial")->value<std::string>()
                                               : std::optional<std::string>();
      // A serial that is not a string, such as 1234 without quotes, gives an empty optional and
      // ends here like a missing one.
      if (!serial) throw ConfigError(where + " needs serial, a string");
      if (const std::string why = link::CheckSerialNumber(*serial); !why.empty()) {
        throw ConfigError(where + ": serial: " + why);
      }
      s.serial = *serial;
      if (const toml::node* backend = entry->get("backend")) {
        const auto named = backend->value<std::string>();
        const auto parsed = named ? sensor::ParseBackend(*named) : std::nullopt;
        if (!parsed) {
          throw ConfigError(where + ": backend is not one of " + sensor::BackendChoices(true));
        }
        s.backend = *parsed;
      }
      s.settings.gain = ReadSetting(*entry, "gain", protocol::kGain, where);
      s.settings.filter = ReadSetting(*entry, "filter", protocol::kFilter, where);
      s.settings.rate = ReadSetting(*entry, "rate", protocol::kRate, where);
      if (const toml::node* skew = entry->get("skew_ppm")) {
        const auto ppm = skew->value<double>();
        // Needs the backend read above: without a backend key it is still Auto, and skew_ppm is
        // refused. A whole number will do, 40 being read as 40.0.
        if (!ppm || s.backend != link::Backend::Simulated) {
          throw ConfigError(where + ": skew_ppm is a number, for a simulated sensor");
        }
        s.skew_ppm = *ppm;
      }
      if (const toml::node* profile = entry->get("profile")) {
        const auto path = profile->value<std::string>();
        if (!path || path->empty()) throw ConfigError(where + ": profile is a file's path");
        // Read now, so that a profile at fault refuses the file (at the start, or on SIGHUP
        // keeping the configuration before), with its own line and key.
        std::filesystem::path file(*path);
        // With `name` "conf/d.toml", the profile "unit7.toml" becomes "conf/unit7.toml".
        if (file.is_relative()) file = std::filesystem::path(name).parent_path() / file;
        try {
          s.profile = std::make_shared<const profile::Profile>(profile::ReadProfile(file));
        } catch (const profile::ProfileError& e) {
          throw ConfigError(where + ": profile: " + e.what());
        }
      }
      for (const SensorEntry& other : config.sensors) {
        // The daemon finds sensors by serial, so a second entry would not add one: AddConfigured
        // would put its settings over the first's.
        if (other.serial == s.serial) throw ConfigError(where + ": " + s.serial + " twice");
      }
      config.sensors.push_back(s);
    }
  }
  return config;
}

DaemonConfig ReadConfig(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError("cannot read " + path.string());
  std::ostringstream text;
  // An empty file inserts no character and sets failbit on `text`, which does not matter here:
  // str() is "" and the result is a default DaemonConfig.
  text << in.rdbuf();
  return ParseConfig(text.str(), path.string());
}

}  // namespace gyrovane::daemon
