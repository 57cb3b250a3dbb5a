#include "text/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace gyrovane::text {
namespace {

struct Quoting {
  std::string in;
  std::string json;
  std::string xml;
};

// What a serial number, a file name or an error's words may hold, as each writer must quote it.
TEST(Escape, QuotesWhatWouldBreakTheDocumentAndPassesTheRest) {
  const Quoting cases[] = {
      {"", "\"\"", ""},
      {"SIM00001", "\"SIM00001\"", "SIM00001"},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "say &quot;hi&quot;"},
      {"C:\\runs", "\"C:\\\\runs\"", "C:\\runs"},
      {"a\nb\tc", "\"a\\u000ab\\u0009c\"", "a\nb\tc"},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\"", std::string("\x01\x1f", 2)},
      {"<b> & </b>", "\"<b> & </b>\"", "&lt;b&gt; &amp; &lt;/b&gt;"},
      {"m/s\xc2\xb2", "\"m/s\xc2\xb2\"", "m/s\xc2\xb2"},  // UTF-8 stays as it is
  };
  for (const Quoting& c : cases) {
    EXPECT_EQ(JsonString(c.in), c.json) << c.in;
    EXPECT_EQ(XmlText(c.in), c.xml) << c.in;
  }
}

}  // namespace
}  // namespace gyrovane::text
