// Runs a program (a script host) and answers every dialog it shows, as a user pressing OK
// would; when the program has ended, prints each dialog's text as "BOX: <text>" and exits with
// the program's exit code.
//
//   box_watcher <program> [arguments...]
#include <windows.h>

#include <cstdio>
#include <string>

#include "tests/com/dialog_watcher.h"

namespace {
std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return s;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: box_watcher <program> [arguments...]\n");
    return 2;
  }
  std::wstring command;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command += L' ';
    command += L'"' + std::wstring(argv[i]) + L'"';
  }
  gyrovane::comtest::DialogWatcher watcher(0);  // dialogs of any process
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    std::fprintf(stderr, "cannot start the program (error %lu)\n", GetLastError());
    return 2;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::fflush(stdout);
  for (const auto& d : watcher.Take()) {
    const std::wstring& text = d.message.empty() ? d.caption : d.message;
    std::printf("BOX: %s\n", Narrow(text).c_str());
  }
  return static_cast<int>(code);
}
