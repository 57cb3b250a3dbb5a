// `gyrovane serve`: the sensors' live view in a browser, until Ctrl-C.
#pragma once

#include <string>
#include <vector>

#include "cli/commands.h"

namespace gyrovane::cli {

struct ServeOptions {
  SourceOptions source;              // its `serial` unused: see serials
  std::vector<std::string> serials;  // empty: the one sensor there is
  SettingsOptions settings;          // applied to every sensor after its open
  std::string bind = "127.0.0.1";
  int port = 8080;  // 0: any free port
};

int RunServe(const ServeOptions& options);

}  // namespace gyrovane::cli
