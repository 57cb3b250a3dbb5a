// The page and the plot library, built into the program (embed_files.cmake writes them into a
// generated source), so the binary serves them wherever it runs.
#pragma once

#include <string_view>
#include <vector>

namespace gyrovane::serve {

struct WebFile {
  std::string_view path;  // "/app.js"
  std::string_view type;  // "text/javascript"
  std::string_view body;
};

const std::vector<WebFile>& WebFiles();

}  // namespace gyrovane::serve
