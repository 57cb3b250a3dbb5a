// Text put inside other text: a string as a JSON string, and as an XML attribute or element's
// text. Every writer of JSON lines, MCAP messages, the live view's frames and SVG pictures
// quotes through these, so a serial number, a file name or an error's words can never break
// the document they land in.
#pragma once

#include <string>
#include <string_view>

namespace gyrovane::text {

// `text` as a JSON string, quotes included: " and \ escaped, control characters as \u00XX.
// Other bytes pass as they are (UTF-8 stays UTF-8).
std::string JsonString(std::string_view text);

// `text` safe inside an XML element or a double-quoted attribute: & < > " escaped.
std::string XmlText(std::string_view text);

}  // namespace gyrovane::text
