// The bash completion script, made from the parser's own table of commands and options, so a
// command or option added to the command line completes without anyone editing a script. The
// build runs `gyrovane --bash-completion` and installs what it prints.
#pragma once

#include <map>
#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace gyrovane::cli {

// The whole script for `app` (the top level, whose subcommands are the commands).
// `value_words` gives the words an option's value may be, by the value's name ("GAIN" ->
// "G1 G2 G4 ..."); a value named with '|' ("csv|jsonl") lists its own words, FILE completes
// file names and DIR directories; any other value is left for the user to type.
std::string BashCompletion(const CLI::App& app,
                           const std::map<std::string, std::string>& value_words);

}  // namespace gyrovane::cli
