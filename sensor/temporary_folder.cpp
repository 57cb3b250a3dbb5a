#include "sensor/temporary_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <random>
#endif

namespace gyrovane::sensor {

TemporaryFolder::TemporaryFolder(const std::string& purpose) {
  const auto fail = [&](int e) {
    return std::runtime_error("cannot " + purpose + ": " + std::strerror(e));
  };
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) throw fail(ec.value());
#ifdef _WIN32
  // The temporary folder is the user's own here; a name nobody holds yet is enough, and
  // create_directory refuses one that exists.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "gyrovane-%08x", static_cast<unsigned>(random()));
    std::filesystem::path candidate = base / name;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::move(candidate);
      return;
    }
    if (ec) throw fail(ec.value());
  }
  throw fail(EEXIST);
#else
  // mkdtemp makes it readable by this user alone, wherever the shared temporary folder is.
  std::string pattern = (base / "gyrovane-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw fail(errno);
  path_ = pattern;
#endif
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace gyrovane::sensor
