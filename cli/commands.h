// The tool's commands, each a function from its options to an exit code (errors.h). main.cpp
// parses the command line into these options; the commands never see argv.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/sample_writer.h"
#include "cli/source_options.h"

namespace gyrovane::cli {

struct SettingsOptions {
  std::optional<std::int32_t> gain, filter, rate;
};

struct StreamOptions {
  SourceOptions source;
  SettingsOptions settings;
  std::int64_t duration_us = 0;  // 0: no limit
  std::uint64_t count = 0;       // 0: no limit
  std::string output;            // empty: stdout
  SampleFormat format = SampleFormat::Csv;
  TimeFormat time = TimeFormat::Seconds;
  bool metadata = true;                                     // false: --no-metadata
  bool quiet = false;                                       // no status line, no summary
  mcap::Compression compression = mcap::Compression::Zstd;  // of an MCAP file's chunks
};

struct ConvertOptions {
  std::string output;
  // What to write: nullopt for what the output's name ends in (.csv, .jsonl, .mcap).
  std::optional<SampleFormat> format;
  bool to_capture = false;  // --format capture or .capture: refused, with why
  // How the times are written: nullopt for as the input has them (seconds for a capture or MCAP).
  std::optional<TimeFormat> time;
  std::optional<mcap::Compression> compression;
  bool quiet = false;
};

// The real sensors, and with --simulate the simulated one too.
int RunList(const SourceOptions& source);
int RunInfo(const SourceOptions& source);
int RunStream(const StreamOptions& options);
// The stream's options; the samples go to `options.output` only when one is given.
int RunRecord(const std::string& capture, const StreamOptions& options);
// `realtime`: at the recorded pace; otherwise as fast as the machine goes.
int RunReplay(const std::string& capture, const StreamOptions& options, bool realtime);
// `text` is the parameter string, or "@FILE" for the file's first line.
int RunParams(const SourceOptions& source, const std::string& text);
// `input` holds samples (CSV, JSON lines or MCAP) or a capture; "-" is the standard input.
int RunPlot(const std::string& input, const std::string& image);
// A capture, CSV, JSON lines or MCAP file as CSV, JSON lines or MCAP: a capture is replayed as
// `replay` does; sample files are read and written again, their metadata and gaps with them.
int RunConvert(const std::string& input, const ConvertOptions& options);
// The CSV a quiet replay of the capture `text` writes; `name` is where it came from.
std::string ReplayToCsv(const std::string& text, const std::string& name);
int RunAbout();

}  // namespace gyrovane::cli
