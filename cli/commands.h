// The tool's commands, each a function from its options to an exit code (errors.h). main.cpp
// parses the command line into these options; the commands never see argv.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/sample_writer.h"
#include "cli/toolkit_names.h"

namespace gyrovane::cli {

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
  // Physical columns beside the counts; none without it.
  std::shared_ptr<const profile::Profile> profile;
};

struct ConvertOptions {
  std::string output;
  // What to write: nullopt for what the output's name ends in (.csv, .jsonl, .mcap).
  std::optional<SampleFormat> format;
  bool to_capture = false;  // --format capture or .capture: refused, with why
  // How the times are written: nullopt for as the input has them (seconds for a capture or MCAP).
  std::optional<TimeFormat> time;
  std::optional<mcap::Compression> compression;
  // Physical columns beside the counts. A file that holds them is converted only with one:
  // without it they would be left out.
  std::shared_ptr<const profile::Profile> profile;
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

struct AllanCommandOptions {
  std::string input;         // a capture, CSV or JSON lines; "-" is the standard input
  std::string axes = "all";  // gyro, accel or all
  std::string output;        // the table: .json, else CSV; empty: none
  std::string plot;          // the SVG; empty: none
  std::string kalibr;        // the noise YAML; empty: none
  std::string profile;       // a sensor profile; empty: counts
};
// The overlapping Allan deviation of each axis and its noise terms.
int RunAllan(const AllanCommandOptions& options);

struct CalibrateOptions {
  std::vector<std::string> inputs;  // still records: one, or with --accel one to six
  bool accel = false;               // the accelerometer from six poses, not the gyroscope
  std::string profile;              // the profile to start from; empty: a new one
  std::string output;               // the profile to write; empty: `profile`
  double gravity = 9.80665;         // m/s^2
  std::string unit;                 // the accelerometer's unit: m/s^2 or g; empty: the profile's
};
// Gyroscope offsets, or the accelerometer's six-pose fit, into a sensor profile.
int RunCalibrate(const CalibrateOptions& options);

}  // namespace gyrovane::cli
