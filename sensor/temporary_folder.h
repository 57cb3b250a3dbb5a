// A new empty folder of this user's own under the system's temporary folder, removed with
// everything in it when the object goes: where a replay writes its files, and where the live view
// keeps the captures it offers for download.
#pragma once

#include <filesystem>
#include <string>

namespace gyrovane::sensor {

class TemporaryFolder {
 public:
  // Throws std::runtime_error with the system's reason, naming `purpose`: "cannot replay
  // run.capture: No space left on device".
  explicit TemporaryFolder(const std::string& purpose);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace gyrovane::sensor
