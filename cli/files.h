// The files the commands read and write whole (plot's input and image), the sample file a
// command writes as it goes, with the system's own reason when one cannot be used, and whether
// two names lead to one file.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace gyrovane::cli {

// The whole content of `path`, or of the standard input for "-". Throws CommandError (exit 1)
// with the system's reason: "cannot read run.csv: Is a directory".
std::string ReadWholeFile(const std::string& path);

// Writes `data` to `path`, or to the standard output for "-", and makes sure it reached it.
// Throws CommandError (exit 1) with the system's reason: "cannot write /dev/full: No space left
// on device".
void WriteWholeFile(const std::string& path, std::string_view data);

// Whether `a` and `b` are one file: the same file system's same file where both exist (a hard
// link, a symbolic one, another spelling), else the same place once the folders are resolved.
bool SameFile(const std::string& a, const std::string& b);

// The file samples are written to as they come, or the standard output for "" and "-". Its
// buffer is large enough that only the writer's own flushes, a few times a second, hand it to
// the file: each hands over whole lines, so a run that is killed leaves no line cut short.
class OutputFile {
 public:
  // Throws CommandError (exit 1) with the system's reason when the file cannot be made.
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::FILE* file() { return file_; }
  // Flushes, and fails the command when the writes did not reach the file (a reader that
  // closed the pipe aside).
  void Finish();

 private:
  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;  // an owned file's; closed before it goes
  bool owned_ = false;
  std::string path_;
};

}  // namespace gyrovane::cli
