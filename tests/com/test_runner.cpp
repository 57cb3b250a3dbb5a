/*
 * Runs the cases that static constructors have put in Registry() before main starts. For each
 * selected case main clears g_case_failed, calls the function and then reads the flag, which
 * ReportFailure sets. CaseNote objects keep g_notes as a stack whose entries prefix each failure
 * line. Nothing locks this shared state, so checks and notes belong on the thread that runs the
 * case.
 */
#include "tests/com/test_runner.h"

#include <windows.h>
// The other system headers need windows.h first.
#include <objbase.h>

#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace gyrovane::comtest {

namespace {
bool g_case_failed = false;
std::vector<std::string> g_notes;
}  // namespace

CaseNote::CaseNote(std::string note) {
  g_notes.push_back(std::move(note));
}
CaseNote::~CaseNote() {
  g_notes.pop_back();
}

// The vector is a function-local static because Register constructors in other source files may
// call this before this file's own globals are constructed.
std::vector<Case>& Registry() {
  static std::vector<Case> cases;
  return cases;
}

void ReportFailure(const char* file, int line, const std::string& what) {
  g_case_failed = true;
  std::string notes;
  for (const auto& n : g_notes) notes += "[" + n + "] ";
  std::printf("  %s%s:%d: %s\n", notes.c_str(), file, line, what.c_str());
  std::fflush(stdout);
}

std::string Narrow(std::wstring_view w) {
  std::string s;
  for (wchar_t c : w) s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return s;
}

std::string Narrow(std::u16string_view w) {
  std::string s;
  for (char16_t c : w) s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return s;
}

}  // namespace gyrovane::comtest

// Runs every case, or those whose "suite.name" contains the first argument.
int main(int argc, char** argv) {
  using namespace gyrovane::comtest;
  // The control is apartment-threaded: its host is a single-threaded apartment.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    std::printf("CoInitializeEx failed\n");
    return 2;
  }
  const std::string filter = argc > 1 ? argv[1] : "";
  int run = 0, failed = 0;
  for (const Case& c : Registry()) {
    const std::string full = std::string(c.suite) + "." + c.name;
    if (!filter.empty() && full.find(filter) == std::string::npos) continue;
    ++run;
    g_case_failed = false;
    std::printf("[ RUN  ] %s\n", full.c_str());
    // Flushed before the call, so that a case that crashes the process still leaves its name as
    // the last line.
    std::fflush(stdout);
    try {
      c.fn();
    } catch (const CaseAborted&) {
    } catch (const std::exception& e) {
      ReportFailure(__FILE__, __LINE__, std::string("exception: ") + e.what());
    } catch (...) {
      ReportFailure(__FILE__, __LINE__, "unknown exception");
    }
    std::printf("[ %s ] %s\n", g_case_failed ? "FAIL" : "PASS", full.c_str());
    std::fflush(stdout);
    if (g_case_failed) ++failed;
  }
  CoUninitialize();
  std::printf("%d cases, %d failed\n", run, failed);
  // A filter that matches nothing leaves run at 0 and exits with 1, so a mistyped name can't pass
  // for success.
  return failed == 0 && run > 0 ? 0 : 1;
}
