/*
 * Builds a help page as one string from what CLI11 knows of a command. RenderHelp puts the
 * sections together in order and leaves out the empty ones; Entry lays out a name beside its
 * description, and Wrap breaks the text into lines. An argument, option or command whose group is
 * the empty string is hidden from the page. MakeHelpFormatter wraps RenderHelp in the object CLI11
 * calls.
 */
#include "cli/help_format.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <vector>

namespace gyrovane::cli {

namespace {

// Used for the entries; the description and the footer take the default width of Wrap in the
// header, also 80, so the two must change together.
constexpr std::size_t kWidth = 80;
// Where descriptions start; a longer option name puts its description on the next line.
constexpr std::size_t kColumn = 26;
// Leaves room for command names of up to 8 characters: 2 spaces before, 8, and 2 after make 12.
constexpr std::size_t kCommandColumn = 12;

// Gives, for example, "-o, --output FILE": short names first, then long ones, then the value's
// name. A type size of 0 marks a flag, which takes no value and shows none.
std::string OptionName(const CLI::Option& opt) {
  if (opt.get_positional()) return opt.get_name(true, false);
  std::string out;
  for (const std::string& s : opt.get_snames()) out += (out.empty() ? "-" : ", -") + s;
  for (const std::string& l : opt.get_lnames()) out += (out.empty() ? "--" : ", --") + l;
  if (opt.get_type_size() != 0 && !opt.get_type_name().empty()) out += " " + opt.get_type_name();
  return out;
}

// One entry: the name at column 2, the description at `column`.
std::string Entry(const std::string& name, const std::string& description, std::size_t column) {
  std::string out = "  " + name;
  if (description.empty()) return out + "\n";
  // At least two spaces must part the name from its description. At column 26 a name of 22
  // characters just fits (2 + 22 + 2); one of 23 sends the description to the next line, at the
  // same column.
  if (out.size() + 2 > column) {
    out += "\n" + std::string(column, ' ');
  } else {
    out.append(column - out.size(), ' ');
  }
  return out + Wrap(description, column, column, kWidth) + "\n";
}

std::string UsageLine(const CLI::App& app, const std::string& name) {
  std::string line = "Usage: " + name;
  const auto subs = app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); });
  if (!subs.empty()) line += " COMMAND";
  for (const CLI::Option* opt : app.get_options()) {
    if (!opt->get_positional() || opt->get_group().empty()) continue;
    // A required argument stands bare, an optional one in brackets.
    line += opt->get_required() ? " " + opt->get_name(true, false)
                                : " [" + opt->get_name(true, false) + "]";
  }
  const auto options = app.get_options([](const CLI::Option* o) { return o->nonpositional(); });
  if (!options.empty()) line += " [OPTIONS]";
  return line + "\n";
}

}  // namespace

std::string Wrap(std::string_view text, std::size_t first, std::size_t indent, std::size_t width) {
  std::string out;
  std::size_t column = first;
  bool line_start = true;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, nl - pos);
    // A line with leading spaces is an entry of a list inside the text ("  0  success"): its
    // continuation lines align with the entry's text, after the first run of two spaces.
    std::size_t lead = 0;
    while (lead < line.size() && line[lead] == ' ') ++lead;
    std::size_t hang = indent;
    if (lead > 0) {
      hang += lead;
      // For "  0  success" the lead is 2, the gap is found at 3 and the text begins at 5, so
      // continuation lines are indented by indent + 5.
      if (const std::size_t gap = line.find("  ", lead); gap != std::string_view::npos) {
        hang = indent + line.find_first_not_of(' ', gap);
      }
    }
    if (lead > 0) {
      out.append(lead, ' ');
      column += lead;
    }
    line.remove_prefix(lead);
    line_start = true;
    while (!line.empty()) {
      // A run of spaces inside a line yields empty words, each of which still adds its one space
      // below, so the columns of a list keep their alignment.
      const std::size_t space = line.find(' ');
      const std::string_view word = line.substr(0, space);
      // The 1 is the space before the word: at column 74 and width 80, a word of 5 fits and one of
      // 6 moves down. At the start of a line the test is skipped, so a word too long for any line
      // stays whole instead of looping.
      if (!line_start && column + 1 + word.size() > width) {
        out += "\n" + std::string(hang, ' ');
        column = hang;
        line_start = true;
      }
      if (!line_start) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
      line_start = false;
      if (space == std::string_view::npos) break;
      line.remove_prefix(space + 1);
    }
    if (nl >= text.size()) break;
    out += "\n" + std::string(indent, ' ');
    column = indent;
    pos = nl + 1;
  }
  return out;
}

std::string RenderHelp(const CLI::App& app, const std::string& name) {
  std::string out = UsageLine(app, name);
  // The description is a command's one line in the list of commands, and a sentence here.
  if (std::string about = app.get_description(); !about.empty()) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    about.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(about.front())));
    if (about.back() != '.') about += '.';
    out += "\n" + Wrap(about, 0, 0) + "\n";
  }

  std::string arguments;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_positional() && !opt->get_group().empty()) {
      arguments += Entry(OptionName(*opt), opt->get_description(), kColumn);
    }
  }
  if (!arguments.empty()) out += "\nArguments:\n" + arguments;

  // Options by group, in the order the groups first appear; the help flag closes its group.
  const CLI::Option* help = app.get_help_ptr();
  for (const std::string& group : app.get_groups()) {
    if (group.empty()) continue;
    std::string entries;
    bool has_help = false;
    for (const CLI::Option* opt : app.get_options()) {
      if (opt->get_positional() || opt->get_group() != group) continue;
      // Held back and added after the loop, so that it comes last wherever it was registered.
      if (opt == help) {
        has_help = true;
        continue;
      }
      entries += Entry(OptionName(*opt), opt->get_description(), kColumn);
    }
    if (has_help) entries += Entry(OptionName(*help), help->get_description(), kColumn);
    if (!entries.empty()) out += "\n" + group + ":\n" + entries;
  }

  std::string commands;
  // The empty filter selects every registered subcommand; the call without an argument would
  // return those parsed from the command line.
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_group().empty()) continue;
    commands += Entry(sub->get_name(), sub->get_description(), kCommandColumn);
  }
  if (!commands.empty()) out += "\nCommands:\n" + commands;

  if (!app.get_footer().empty()) out += "\n" + Wrap(app.get_footer(), 0, 0) + "\n";
  return out;
}

std::shared_ptr<CLI::FormatterBase> MakeHelpFormatter() {
  // The format mode is ignored, so CLI11 gets the same page whichever mode it asks for.
  return std::make_shared<CLI::FormatterLambda>(
      [](const CLI::App* app, const std::string& name, CLI::AppFormatMode) {
        return RenderHelp(*app, name);
      });
}

}  // namespace gyrovane::cli
