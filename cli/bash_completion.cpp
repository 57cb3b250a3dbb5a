/*
 * Turns a CLI11 command tree into the text of a bash script. BashCompletion writes the shell
 * helpers and the code that finds the command, then appends the case arm CommandCase makes for
 * each shown command. CommandCase sorts the options by what ValueCompletion says of their values.
 * The arms call _gyrovane_words and _gyrovane_files by name and read $cur and $prev, so the arms
 * and the shell text in BashCompletion must change together.
 */
#include "cli/bash_completion.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <vector>

namespace gyrovane::cli {

namespace {

// Hidden options and commands (an empty group) are not offered.
bool Shown(const CLI::Option& o) {
  return !o.get_group().empty();
}

// Long names come first, so -o,--output gives --output and then -o. Joined with | they form the
// shell pattern --output|-o.
std::vector<std::string> OptionNames(const CLI::Option& o) {
  std::vector<std::string> names;
  for (const std::string& l : o.get_lnames()) names.push_back("--" + l);
  for (const std::string& s : o.get_snames()) names.push_back("-" + s);
  return names;
}

std::string Joined(const std::vector<std::string>& words, const char* between) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : between) + w;
  return out;
}

// The shell code that fills COMPREPLY with the values of a value named `type`, or empty when
// the value is free text.
std::string ValueCompletion(const std::string& type,
                            const std::map<std::string, std::string>& value_words) {
  // The match is exact: a value named FILE.svg is not FILE, and with no words of its own it ends
  // as free text.
  if (type == "FILE") return "_gyrovane_files -f";
  if (type == "DIR") return "_gyrovane_files -d";
  std::string words;
  // A name found in value_words takes its words from there, before any '|' in it is looked at.
  // Otherwise csv|jsonl|mcap becomes "csv jsonl mcap", which compgen can split.
  if (const auto it = value_words.find(type); it != value_words.end()) {
    words = it->second;
  } else if (type.find('|') != std::string::npos) {
    words = type;
    for (char& c : words) c = c == '|' ? ' ' : c;
  }
  if (words.empty()) return "";
  return fmt::format("_gyrovane_words \"{}\"", words);
}

// Builds one arm of the outer case. Options whose values complete alike share one inner arm: for
// allan, --output, -o and --profile all have values named FILE and give "--output|-o|--profile)
// _gyrovane_files -f; return ;;".
std::string CommandCase(const CLI::App& command, const std::vector<std::string>& command_names,
                        const std::map<std::string, std::string>& value_words) {
  std::vector<std::string> options;
  std::map<std::string, std::vector<std::string>> by_completion;  // completion -> option names
  std::vector<std::string> free_values;
  std::string words_completion;  // for the arguments that are not options
  for (const CLI::Option* o : command.get_options()) {
    if (!Shown(*o)) continue;
    if (o->get_positional()) {
      const std::string name = o->get_name(true, false);
      if (name == "FILE" && words_completion.empty()) words_completion = "_gyrovane_files -f";
      // Replaces whatever an earlier argument chose, while FILE above gives way to one already
      // set.
      if (name == "COMMAND") {
        words_completion = fmt::format("_gyrovane_words \"{}\"", Joined(command_names, " "));
      }
      continue;
    }
    const std::vector<std::string> names = OptionNames(*o);
    options.insert(options.end(), names.begin(), names.end());
    if (o->get_expected_max() == 0) continue;  // a flag
    const std::string completion = ValueCompletion(o->get_type_name(), value_words);
    auto& slot = completion.empty() ? free_values : by_completion[completion];
    slot.insert(slot.end(), names.begin(), names.end());
  }
  std::string out = fmt::format("    {})\n      case $prev in\n", command.get_name());
  // The map is ordered by completion text, so the same command line gives the same script on each
  // run.
  for (const auto& [completion, names] : by_completion) {
    out += fmt::format("        {}) {}; return ;;\n", Joined(names, "|"), completion);
  }
  if (!free_values.empty()) {
    out += fmt::format("        {}) return ;;  # a value to type\n", Joined(free_values, "|"));
  }
  out += "      esac\n";
  // Comes after the inner case, whose arms return: a word that follows an option wanting a value
  // is completed as that value, even when it starts with a dash.
  out += fmt::format("      if [[ $cur == -* ]]; then _gyrovane_words \"{}\"; return; fi\n",
                     Joined(options, " "));
  if (!words_completion.empty()) out += "      " + words_completion + "\n";
  return out + "      ;;\n";
}

}  // namespace

std::string BashCompletion(const CLI::App& app,
                           const std::map<std::string, std::string>& value_words) {
  const auto commands =
      app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); });
  std::vector<std::string> command_names;
  for (const CLI::App* c : commands) command_names.push_back(c->get_name());
  std::vector<std::string> top_options;
  for (const CLI::Option* o : app.get_options()) {
    if (!Shown(*o)) continue;
    for (const std::string& n : OptionNames(*o)) top_options.push_back(n);
  }

  // fmt reads single braces as its own, so each brace meant for the shell is doubled. compgen
  // splits its word list at spaces, while its output is split at newlines, which keeps file names
  // with spaces whole.
  std::string out = fmt::format(
      "# bash completion for {0}; made by `{0} --bash-completion` from its command line\n"
      "\n"
      "_gyrovane_words() {{\n"
      "  local IFS=$'\\n'\n"
      "  COMPREPLY=($(IFS=' ' compgen -W \"$1\" -- \"$cur\"))\n"
      "}}\n"
      "\n"
      "_gyrovane_files() {{\n"
      "  local IFS=$'\\n'\n"
      "  compopt -o filenames 2>/dev/null\n"
      "  COMPREPLY=($(compgen \"$1\" -- \"$cur\"))\n"
      "}}\n"
      "\n"
      "_gyrovane() {{\n"
      "  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}} command= i\n"
      "  COMPREPLY=()\n"
      "  # Options come after the command, so the command is the first word that is not one.\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    if [[ ${{COMP_WORDS[i]}} != -* ]]; then command=${{COMP_WORDS[i]}}; break; fi\n"
      "  done\n"
      "  case $command in\n"
      "    '') _gyrovane_words \"{1} {2}\" ;;\n",
      app.get_name(), Joined(command_names, " "), Joined(top_options, " "));
  for (const CLI::App* c : commands) out += CommandCase(*c, command_names, value_words);
  out += fmt::format(
      "  esac\n"
      "}}\n"
      "complete -F _gyrovane {}\n",
      app.get_name());
  return out;
}

}  // namespace gyrovane::cli
