// The files the commands read and write whole (plot's input and image), with the system's own
// reason when one cannot be used, and whether two names lead to one file.
#pragma once

#include <filesystem>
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

}  // namespace gyrovane::cli
