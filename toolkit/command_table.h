// The commands of `gyrovane` that live with what they run. The live view's `serve` and the
// daemon's `daemon` are defined in their own folders, which the command line's folder does not
// include: each registers its command here from a static object, and the command line adds
// every registered command to its parser beside its own. A program has the commands whose
// object files it links.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace gyrovane::toolkit {

// What a registered command is given to add itself: the command line's own way of adding a
// command (its help layout, examples and exit codes), and the level of -v that every command's
// options share.
class CommandBuilder {
 public:
  // Adds the command `name` to the parser; `run` is called after a parse that chose it and
  // returns the exit code (errors.h). `codes` lists the exit codes for the help's footer.
  virtual CLI::App* Add(const char* name, const char* description,
                        std::vector<std::string> examples, const std::string& codes,
                        std::function<int()> run) = 0;
  virtual int& verbosity() = 0;

 protected:
  ~CommandBuilder() = default;
};

using CommandMaker = void (*)(CommandBuilder& builder);

// Registers `maker` under the command's `name`; for a static object in the command's own file.
struct CommandRegistration {
  CommandRegistration(const char* name, CommandMaker maker);
};

struct RegisteredCommand {
  std::string name;
  CommandMaker make;
};

// Every registered command, in the order of their names: static objects are made in no order
// the program may rely on.
std::vector<RegisteredCommand> RegisteredCommands();

}  // namespace gyrovane::toolkit
