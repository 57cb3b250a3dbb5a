// Runs the built `gyrovane` as a user would: a separate process with arguments, its standard
// output and error captured in files, its exit code returned.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace gyrovane::testing {

struct ToolResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::vector<std::string> ErrLines() const {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A CSV's or JSON lines' samples: the lines after the metadata (# lines, the header object) and
// the column names.
inline std::vector<std::string> SampleLines(const std::string& text) {
  std::vector<std::string> rows;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line[0] == '#' || line.rfind("time_", 0) == 0 ||
        line.rfind("{\"header\":", 0) == 0 || line.rfind("{\"gap\":", 0) == 0) {
      continue;
    }
    rows.push_back(line);
  }
  return rows;
}

// The error numbers a run reported on its standard error ("error 12: ...", "error 12 came 3
// more times in a row"), in order.
inline std::vector<int> ReportedErrors(const ToolResult& r) {
  std::vector<int> numbers;
  for (std::size_t at = 0; (at = r.err.find("error ", at)) != std::string::npos;) {
    at += 6;
    if (at < r.err.size() && r.err[at] >= '0' && r.err[at] <= '9') {
      numbers.push_back(std::atoi(r.err.c_str() + at));
    }
  }
  return numbers;
}

// What a run in real time must show under any scheduling: it ended with `exit_code`, or a
// machine too busy to tick in time let more than the receive buffer's mark wait, which the
// control rightly reports as error 12 (keeping every byte) and the tool as exit code 4; any
// other error is a fault.
inline ::testing::AssertionResult EndedAsOnAnyMachine(const ToolResult& r, int exit_code = 0) {
  std::vector<int> others;
  bool overflowed = false;
  for (const int n : ReportedErrors(r)) {
    if (n == 12) {
      overflowed = true;
    } else {
      others.push_back(n);
    }
  }
  const bool ok = r.exit_code == exit_code || (overflowed && exit_code == 0 && r.exit_code == 4);
  if (ok && (exit_code != 0 || others.empty())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "exit code " << r.exit_code << ", expected " << exit_code
                                       << (overflowed ? " (or 4, as it overflowed)" : "") << ":\n"
                                       << r.err;
}

// A fresh directory per test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gyrovane-cli-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Starts the tool with `args`; `while_running`, when given, runs with the child's pid before the
// wait (to send it a signal). stdout and stderr go to files in `dir`.
// `program` replaces the tool (a shell, for a pipeline); `stderr_fd`, when not -1, is the
// child's stderr instead of the file (a terminal).
inline ToolResult RunTool(const std::vector<std::string>& args, const ScratchDir& dir,
                          const std::function<void(pid_t)>& while_running = nullptr,
                          const char* program = nullptr, int stderr_fd = -1) {
  const std::string out_path = (dir / ".stdout").string();
  const std::string err_path = (dir / ".stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  std::vector<std::string> argv_text = {program != nullptr ? program : GYROVANE_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ToolResult r;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  if (while_running) while_running(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(out_path);
  if (stderr_fd < 0) r.err = ReadFile(err_path);
  return r;
}

}  // namespace gyrovane::testing
