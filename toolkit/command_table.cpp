#include "toolkit/command_table.h"

#include <algorithm>

#include "toolkit/live_view_table.h"

namespace gyrovane::toolkit {

namespace {

// Made on first use, so that a registration during static initialisation finds it whatever
// the order the program's objects are made in.
std::vector<RegisteredCommand>& Table() {
  static std::vector<RegisteredCommand> table;
  return table;
}

LiveViewMaker& LiveViewSlot() {
  static LiveViewMaker maker = nullptr;
  return maker;
}

}  // namespace

LiveViewRegistration::LiveViewRegistration(LiveViewMaker maker) {
  LiveViewSlot() = maker;
}

LiveViewMaker RegisteredLiveView() {
  return LiveViewSlot();
}

CommandRegistration::CommandRegistration(const char* name, CommandMaker maker) {
  Table().push_back({name, maker});
}

std::vector<RegisteredCommand> RegisteredCommands() {
  std::vector<RegisteredCommand> commands = Table();
  std::sort(commands.begin(), commands.end(),
            [](const RegisteredCommand& a, const RegisteredCommand& b) { return a.name < b.name; });
  return commands;
}

}  // namespace gyrovane::toolkit
