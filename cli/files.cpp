#include "cli/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "cli/toolkit_names.h"

namespace gyrovane::cli {

namespace {
#ifdef _WIN32
// Binary, or the C runtime would turn CR LF into LF.
constexpr int kReadFlags = O_RDONLY | O_BINARY;
#else
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;
#endif
}  // namespace

std::string ReadWholeFile(const std::string& path) {
  const bool standard = path == "-";
  const int fd = standard ? STDIN_FILENO : ::open(path.c_str(), kReadFlags);
  const auto fail = [&](int e) {
    if (!standard && fd >= 0) ::close(fd);
    return CommandError(kExitFailed,
                        fmt::format("cannot read {}: {}", standard ? "the standard input" : path,
                                    std::strerror(e)));
  };
  if (fd < 0) throw fail(errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      throw fail(errno);  // a directory says so here: EISDIR
    }
  }
  if (!standard) ::close(fd);
  return text;
}

void WriteWholeFile(const std::string& path, std::string_view data) {
  const bool standard = path == "-";
  std::FILE* out = standard ? stdout : std::fopen(path.c_str(), "wb");
  const auto fail = [&](int e) {
    return CommandError(kExitFailed,
                        fmt::format("cannot write {}: {}", standard ? "the standard output" : path,
                                    std::strerror(e)));
  };
  if (out == nullptr) throw fail(errno);
  const bool written = std::fwrite(data.data(), 1, data.size(), out) == data.size();
  const int write_error = errno;
  // A full disk shows only when the buffer is handed over, at the flush or the close.
  const bool flushed = written && std::fflush(out) == 0;
  const int flush_error = errno;
  const bool closed = standard || std::fclose(out) == 0;
  if (!written) throw fail(write_error);
  if (!flushed) throw fail(flush_error);
  if (!closed) throw fail(errno);
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  std::error_code ea, eb;
  const auto ca = std::filesystem::weakly_canonical(a, ea);
  const auto cb = std::filesystem::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

namespace {
// The C library takes a buffer's size only with the buffer: given none, it picks its own of the
// file system's block size (4 KiB), which a stream at the line rate fills several times between
// two flushes, writing a line cut in two each time.
constexpr std::size_t kOutputBuffer = 256 * 1024;
// The standard output's buffer outlives every OutputFile: the standard output is flushed at
// exit, after the objects are gone.
char stdout_buffer[kOutputBuffer];
}  // namespace

OutputFile::OutputFile(const std::string& path) {
  if (path.empty() || path == "-") {
    file_ = stdout;
    // Redirected to a file or a pipe, the standard output is written in whole lines too; on a
    // terminal it stays line-buffered.
    if (!StdoutIsTerminal()) std::setvbuf(file_, stdout_buffer, _IOFBF, kOutputBuffer);
    return;
  }
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    throw CommandError(kExitFailed, fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  }
  owned_ = true;
  path_ = path;
  buffer_ = std::make_unique_for_overwrite<char[]>(kOutputBuffer);
  std::setvbuf(file_, buffer_.get(), _IOFBF, kOutputBuffer);
}

OutputFile::~OutputFile() {
  if (owned_) std::fclose(file_);
}

void OutputFile::Finish() {
  if ((std::fflush(file_) != 0 || std::ferror(file_) != 0) && errno != EPIPE) {
    throw CommandError(kExitFailed,
                       fmt::format("cannot write {}: {}", owned_ ? path_ : "the standard output",
                                   std::strerror(errno)));
  }
}

}  // namespace gyrovane::cli
