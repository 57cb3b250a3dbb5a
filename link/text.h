// Host text is UTF-16; the wire and the open call take 8-bit text, one byte per character.
#pragma once

#include <string>
#include <string_view>

namespace gyrovane::link {

// One byte per UTF-16 code unit. On Windows this is the system ANSI code page (a character it
// cannot represent becomes '?'); elsewhere Latin-1, the portable stand-in: U+0000..U+00FF map
// to themselves and everything else becomes '?'.
std::string ToAnsi(std::u16string_view text);

// The reverse: each byte becomes one UTF-16 character.
std::u16string FromAnsi(std::string_view bytes);

// For hosts that speak UTF-8 (the command line): lossless both ways for valid input.
std::u16string FromUtf8(std::string_view utf8);
std::string ToUtf8(std::u16string_view text);

}  // namespace gyrovane::link
