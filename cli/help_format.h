// Help pages in the tool's own layout, wrapped to 80 columns: the usage line, what the command
// does, its arguments, its options by group with the names of their values (SERIAL, DURATION,
// FILE), the commands (at the top), then the footer (examples, exit codes). CLI11 calls it for
// --help; `gyrovane help COMMAND` and the man page show the same text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace CLI {
class App;
class FormatterBase;
}  // namespace CLI

namespace gyrovane::cli {

// The whole help page of `app`, whose full name is `name` ("gyrovane stream").
std::string RenderHelp(const CLI::App& app, const std::string& name);

// A formatter that renders every page with RenderHelp.
std::shared_ptr<CLI::FormatterBase> MakeHelpFormatter();

// `text` wrapped at word boundaries so that no line passes `width` columns: the first line
// starts at column `first` (the caller has written that much), the others are indented to
// `indent`. A newline in `text` starts a new line, indented as well, with its own leading
// spaces kept. Ends without a newline.
std::string Wrap(std::string_view text, std::size_t first, std::size_t indent,
                 std::size_t width = 80);

}  // namespace gyrovane::cli
