/*
 * Writes reports and a redrawable status line to stderr, and tells what stdout and stderr are
 * connected to. ShowStatus sets status_shown, ClearStatus erases the line and resets it, and
 * PrintLine clears first so that a report starts on an empty line.
 */
#include "toolkit/terminal.h"

#include <fmt/format.h>

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace gyrovane::toolkit {

namespace {
bool status_shown = false;
int verbosity = 0;
}  // namespace

void SetVerbosity(int level) {
  verbosity = level;
}
int Verbosity() {
  return verbosity;
}

bool StderrIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

bool StdoutIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(fileno(stdout)) != 0;
#endif
}

bool StdoutIsFollowed() {
#ifdef _WIN32
  const DWORD type = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
  return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
#else
  if (isatty(fileno(stdout)) != 0) return true;
  struct stat st {};
  // A descriptor that cannot be examined counts as not followed.
  if (fstat(fileno(stdout), &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
#endif
}

void PrintLine(std::string_view text) {
  ClearStatus();
  fmt::print(stderr, "gyrovane: {}\n", text);
  std::fflush(stderr);
}

void ShowStatus(std::string_view text) {
  // Asked once and kept for the whole run.
  static const bool terminal = StderrIsTerminal();
  if (!terminal) return;
  // Carriage return, the text, then erase to the end of the line.
  fmt::print(stderr, "\r{}\x1b[K", text);
  std::fflush(stderr);
  status_shown = true;
}

void ClearStatus() {
  // The flag is set only on a terminal, so this also keeps escape codes out of a redirected
  // stderr.
  if (!status_shown) return;
  fmt::print(stderr, "\r\x1b[K");
  std::fflush(stderr);
  status_shown = false;
}

}  // namespace gyrovane::toolkit
