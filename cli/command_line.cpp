/*
 * Declares the program's commands and options with CLI11, parses the arguments and runs the
 * command they name. The CommandLine constructor binds options to members and gives each command a
 * closure. Run parses, turns leftover arguments into an error line, and then calls the closure of
 * the chosen command. Limits, formats and profiles arrive as text and are checked inside the
 * closures, by Finish or the small parsers beside it, which throw CommandError. Run turns that
 * into a line and an exit code, so these checks must stay within its last try block.
 */
#include "cli/command_line.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <csignal>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "about/about.h"
#include "cli/bash_completion.h"
#include "cli/commands.h"
#include "cli/help_format.h"
#include "cli/suggestion.h"
#include "cli/toolkit_names.h"
#include "mcap/compression.h"
#include "profile/sensor_profile.h"
#include "sensor/backends.h"
#include "sensor/failure.h"
#ifdef GYROVANE_HAVE_LIBNATS
#include "cli/pull.h"
#endif
#include "sensor/words.h"
#include "sim/sim_faults.h"
#include "timing/durations.h"
#include "toolkit/command_table.h"
#include "toolkit/option_groups.h"

namespace gyrovane::cli {

namespace {

// --- Footers: examples, then the exit codes the command can give ----------------------------

using toolkit::kCodesFailed;
using toolkit::kCodesInterrupted;
using toolkit::kCodesOk;
using toolkit::kCodesUsage;
constexpr char kCodesLost[] =
    "  3  the stream ended early: the sensor was lost or fell silent (the samples received "
    "until then are written)\n";
constexpr char kCodesErrors[] =
    "  4  the stream ran to its end, but errors were reported on the way (the sensor's own, a "
    "receive buffer overflow, a failed link call): its samples are written and may have gaps\n";

// Builds the text under a command's help. A part with nothing in it is left out with its heading,
// and a blank line separates the two when both are there; with neither, as for about, the result
// is empty. The last newline is dropped.
std::string Footer(const std::vector<std::string>& examples, const std::string& codes) {
  std::string out;
  if (!examples.empty()) {
    out += "Examples:\n";
    for (const std::string& e : examples) out += "  " + e + "\n";
  }
  if (!codes.empty()) out += std::string(out.empty() ? "" : "\n") + "Exit codes:\n" + codes;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const std::string kSensorCodes =
    std::string(kCodesOk) + kCodesFailed + kCodesUsage + kCodesInterrupted;
const std::string kReplayCodes =
    std::string(kCodesOk) + kCodesFailed + kCodesUsage + kCodesLost + kCodesErrors;
// Built from kReplayCodes, so it must stay below it: objects like these are initialized in the
// order they are defined within a file.
const std::string kStreamCodes = kReplayCodes + kCodesInterrupted;

// --- Option groups shared by several commands ------------------------------------------------

using toolkit::AddSettingOptions;
using toolkit::AddSourceOptions;
using toolkit::AddVerbose;
using toolkit::SettingTexts;

// The empty type name keeps CLI11 from printing a type beside the argument in the help. The
// argument is optional, so it has to be added after a command's required ones: positionals are
// filled in the order they were added.
void AddSerial(CLI::App* app, SourceOptions& o) {
  app->add_option("SERIAL", o.serial,
                  "USB serial number of the sensor (default: the only one plugged in)")
      ->type_name("");
}

// Option values as typed, kept as text until Finish reads them. That lets the messages name the
// option and the accepted forms in this program's own words, and lets an empty string stand for an
// option that was not given.
struct LimitTexts {
  std::string duration;
  std::string count;
  std::string format;  // empty: from -o's name, else csv
  std::string time = "seconds";
  std::string compression;  // empty: zstd
  bool no_metadata = false;
  std::string profile;
};

constexpr char kFormatHelp[] =
    "csv (# lines of metadata, the column names, then one line a sample), jsonl (a header "
    "object, then one JSON object a sample or gap) or mcap (for robotics tools: a message a "
    "sample, in chunks with an index; never to a terminal); default: as -o's name ends (.csv, "
    ".jsonl, .mcap), else csv";
constexpr char kCompressionHelp[] =
    "how MCAP's chunks are compressed: zstd (the default), lz4 or none";

// Shared by the sample-writing commands and convert, so that the name and words stay alike. The
// type name also feeds the bash completion, which offers zstd, lz4 and none from it; a new method
// has to be added here, in the help text and in CompressionOf.
void AddCompression(CLI::App* app, std::string& text) {
  app->add_option("--compression", text, kCompressionHelp)->type_name("zstd|lz4|none");
}

// Keeps "not given" apart from "zstd", although zstd is the default. Finish relies on the
// difference: an explicit --compression zstd with CSV output is an error, while leaving the option
// out is not.
std::optional<mcap::Compression> CompressionOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text == "zstd") return mcap::Compression::Zstd;
  if (text == "lz4") return mcap::Compression::Lz4;
  if (text == "none") return mcap::Compression::None;
  throw CommandError(kExitUsage, fmt::format("--compression {}: use zstd, lz4 or none", text));
}

// Empty text gives no value, so each caller picks its own fallback: Finish takes seconds, while
// convert passes the absence on to RunConvert. A word other than the two is a usage error.
std::optional<TimeFormat> TimeOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text != "seconds" && text != "utc") {
    throw CommandError(kExitUsage, fmt::format("--time {}: use seconds or utc", text));
  }
  return text == "utc" ? TimeFormat::Utc : TimeFormat::Seconds;
}

bool ToStandardOutput(const std::string& output) {
  return output.empty() || output == "-";
}

// The sensor profile at `path`, read and checked before any sensor or file is opened; null for
// none. A fault in it is the command line's: exit code 2, with its line and key.
std::shared_ptr<const profile::Profile> LoadProfile(const std::string& path) {
  if (path.empty()) return nullptr;
  // Only a ProfileError is turned into a usage error here. Other exceptions pass through to Run,
  // which gives them their own line and exit code.
  try {
    return std::make_shared<const profile::Profile>(profile::ReadProfile(path));
  } catch (const profile::ProfileError& e) {
    throw CommandError(kExitUsage, e.what());
  }
}

// Binds --output and --quiet straight to `o`, and the values that need checking to `t`, which the
// command's closure must hand to Finish before it uses `o`. CLI11 keeps references to both, so
// they have to outlive the parser. `also` changes nothing but the help text of -o.
void AddOutputOptions(CLI::App* app, StreamOptions& o, LimitTexts& t, bool also) {
  app->add_option("--duration", t.duration,
                  "stop after this time: 500ms, 10s, 2m, 2h, or a number of seconds (default: no "
                  "limit)")
      ->type_name("DURATION");
  app->add_option("--count", t.count, "stop after N samples (default: no limit)")->type_name("N");
  app->add_option("-o,--output", o.output,
                  also ? "also write the samples to FILE (- for standard output)"
                       : "write the samples to FILE (default, or -: standard output)")
      ->type_name("FILE");
  app->add_option("--format", t.format, kFormatHelp)->type_name("csv|jsonl|mcap");
  AddCompression(app, t.compression);
  app->add_option("--time", t.time,
                  "how the two times of each sample are written: seconds (time_s, arrival_s: "
                  "seconds since the stream started; the default) or utc (time_utc, arrival_utc: "
                  "ISO 8601 UTC times)")
      ->type_name("seconds|utc");
  app->add_flag("--no-metadata", t.no_metadata,
                "leave out what the file says of itself (the CSV's # lines, the JSON lines' "
                "header object)");
  app->add_option("--profile", t.profile,
                  "a sensor profile (profile/PROFILE_FORMAT.md): physical columns (gyrox_rad_s, "
                  "accelx_m_s2, temp_c... as its units say) beside the counts, and the profile "
                  "named in the metadata (default: counts only)")
      ->type_name("FILE");
  app->add_flag("-q,--quiet", o.quiet, "no status line and no summary on stderr");
}

// --- Values checked after the parse -----------------------------------------------------------

std::uint64_t Count(const std::string& text) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, n);
  // On overflow from_chars still moves past the digits and leaves n unchanged. Accepting
  // result_out_of_range here lets 18446744073709551616, one more than the maximum, reach the
  // message about size below instead of being called not a number.
  const bool digits =
      !text.empty() && stop == end && (ec == std::errc() || ec == std::errc::result_out_of_range);
  if (!digits) {
    throw CommandError(kExitUsage, fmt::format("--count {}: not a whole number of samples", text));
  }
  // Must come before the test for zero, because n is still 0 after an overflow. A text of more
  // than 24 characters is shown as its first 20 and dots, so a 30-digit count does not flood the
  // line; one of 24 or fewer is shown whole.
  if (ec == std::errc::result_out_of_range) {
    throw CommandError(kExitUsage,
                       fmt::format("--count {}: more than the largest count, {}",
                                   text.size() > 24 ? text.substr(0, 20) + "..." : text, kMax));
  }
  if (n == 0) throw CommandError(kExitUsage, "--count 0: the count must be at least 1");
  return n;
}

// Turns the typed texts into the options a command runs with, and checks the combinations the
// parser cannot. The first fault found throws CommandError, leaving `o` partly filled, so a caller
// must not go on with it. Commands without setting options pass empty SettingTexts.
void Finish(StreamOptions& o, const SettingTexts& s, const LimitTexts& l) {
  o.settings = toolkit::SettingsOf(s);
  // With no text, duration_us keeps the value StreamOptions gave it. Zero is refused along with
  // unreadable text, so a duration that gets through is at least one microsecond.
  if (!l.duration.empty()) {
    const auto us = timing::ParseDurationUs(l.duration);
    if (!us || *us <= 0) {
      throw CommandError(kExitUsage, fmt::format("--duration {}: not a duration such as 500ms, "
                                                 "10s, 2m or 2h",
                                                 l.duration));
    }
    o.duration_us = *us;
  }
  if (!l.count.empty()) {
    // Tested ahead of Count, which reads into an unsigned number and would call -5 "not a whole
    // number". This way the user hears that the count must be at least 1.
    if (l.count.front() == '-') {
      throw CommandError(kExitUsage,
                         fmt::format("--count {}: the count must be at least 1", l.count));
    }
    o.count = Count(l.count);
  }
  // The file name decides only when --format is absent: -o run.jsonl gives JSON lines, but -o
  // run.jsonl --format csv writes CSV into that file. A name that says nothing, or no name, gives
  // CSV.
  if (l.format.empty()) {
    o.format = SampleFormatOfName(o.output).value_or(SampleFormat::Csv);
  } else if (l.format == "csv" || l.format == "jsonl" || l.format == "mcap") {
    o.format = l.format == "jsonl"  ? SampleFormat::Jsonl
               : l.format == "mcap" ? SampleFormat::Mcap
                                    : SampleFormat::Csv;
  } else {
    throw CommandError(kExitUsage, fmt::format("--format {}: use csv, jsonl or mcap", l.format));
  }
  o.time = TimeOf(l.time).value_or(TimeFormat::Seconds);
  o.metadata = !l.no_metadata;
  // Parsed before the format is looked at, so a misspelt method is reported as such even where
  // compression does not apply. When the option is absent, o.compression keeps its own default.
  const auto compression = CompressionOf(l.compression);
  if (o.format == SampleFormat::Mcap) {
    if (compression) o.compression = *compression;
    if (l.no_metadata) {
      throw CommandError(kExitUsage,
                         "--no-metadata: an MCAP file always holds its metadata, and "
                         "its readers skip it");
    }
    // Only a terminal is refused. MCAP to standard output is accepted when that is a pipe or a
    // file, as in `gyrovane stream --format mcap > run.mcap`.
    if (ToStandardOutput(o.output) && StdoutIsTerminal()) {
      throw CommandError(kExitUsage,
                         "MCAP is binary: write it to a file (-o run.mcap), not to a "
                         "terminal");
    }
  } else if (compression) {
    throw CommandError(kExitUsage,
                       "--compression: CSV and JSON lines have no chunks to compress; "
                       "it applies to MCAP (--format mcap, or -o FILE.mcap)");
  }
  // Left until last, so the other faults on the command line are reported before the profile file
  // is opened.
  o.profile = LoadProfile(l.profile);
}

// --- The command line -------------------------------------------------------------------------

class CommandLine final : public toolkit::CommandBuilder {
 public:
  CommandLine();
  int Run(int argc, char** argv);

  // The one way into commands_, for the commands declared here and for the registered ones, which
  // reach it through the CommandBuilder interface. The pointer it returns belongs to app_ and is
  // used to add the command's options.
  CLI::App* Add(const char* name, const char* description, std::vector<std::string> examples,
                const std::string& codes, std::function<int()> run) override;
  int& verbosity() override { return verbosity_; }

 private:
  // Pairs a parser node with what runs it. `app` is owned by app_ and doubles as the command's
  // identity: Run finds the entry by comparing pointers, not names.
  struct Command {
    CLI::App* app;
    std::function<int()> run;
  };

  CLI::App* Find(const std::string& name) const;
  std::vector<std::string> CommandNames() const;
  // "strem is not a command; did you mean stream?" and where the commands are listed.
  std::string NotACommand(const std::string& typed) const;
  // The one line for an argument the command does not take.
  // `scope` is where it was left over; `command` the command given, if any.
  std::string Unexpected(const CLI::App& scope, const CLI::App* command,
                         const std::string& arg) const;
  // The one line for a parse error that CLI11 found.
  std::string ParseErrorLine(const CLI::ParseError& e, const CLI::App* command) const;
  // The hint at the end of every line about a bad command line.
  static std::string SeeHelp(const CLI::App* command);

  CLI::App app_{""};
  // Kept in the order of the Add calls, which is the order the commands have in error messages and
  // in the search for an option's owner.
  std::vector<Command> commands_;

  // Each command has storage of its own from here on, so a default or a value set for one does not
  // show up in another, even where the same helper added the options.
  SourceOptions list_source_;
  SourceOptions info_source_;
  StreamOptions stream_;
  SettingTexts stream_settings_;
  LimitTexts stream_limits_;
  SourceOptions params_source_;
  std::string params_text_;
  StreamOptions record_;
  SettingTexts record_settings_;
  LimitTexts record_limits_;
  std::string record_file_;
  StreamOptions replay_;
  LimitTexts replay_limits_;
#ifdef GYROVANE_HAVE_LIBNATS
  PullCommandOptions pull_;
  LimitTexts pull_limits_;
#endif
  std::string replay_file_;
  bool replay_realtime_ = false;
  std::string plot_input_, plot_output_;
  std::string convert_input_;
  ConvertOptions convert_;
  std::string convert_format_, convert_time_, convert_compression_, convert_profile_;
  AllanCommandOptions allan_;
  CalibrateOptions calibrate_;
  std::string help_topic_;
  // One level for all commands, whichever of them the verbose option was added to. Run passes it
  // on after the parse; before that it is still 0.
  int verbosity_ = 0;
  bool bash_completion_ = false;
};

// Creates the subcommand and its entry in commands_ together. A subcommand added to app_ directly
// would parse, but Find, the suggestions and the dispatch in Run would not know it.
CLI::App* CommandLine::Add(const char* name, const char* description,
                           std::vector<std::string> examples, const std::string& codes,
                           std::function<int()> run) {
  CLI::App* sub = app_.add_subcommand(name, description);
  sub->footer(Footer(examples, codes));
  // Stray arguments are kept, so that one line can say what is wrong with them.
  sub->allow_extras();
  commands_.push_back({sub, std::move(run)});
  return sub;
}

// Builds the table from top to bottom. For each command Add comes first, then its arguments and
// options on the node Add returned. Nothing is run or checked here: the closures read the members
// later, once the parse has filled them.
CommandLine::CommandLine() {
  app_.name("gyrovane");
  app_.description(
      "Read the six-axis inertial sensor (three gyroscope axes, three accelerometer axes, "
      "temperature) from the command line. Without a sensor, add --simulate to use the built-in "
      "simulated sensor.");
  app_.formatter(MakeHelpFormatter());
  app_.set_help_flag("-h,--help", "show this help");
  // A function instead of a fixed string, so the version text is put together when the flag is
  // met.
  app_.set_version_flag("--version", [] {
    const about::LibraryInfo info = about::ThisLibrary();
    return fmt::format("gyrovane {}.{}.{}", info.major, info.minor, info.revision);
  });
  // Has to follow set_version_flag, because get_option throws when the option does not exist yet.
  app_.get_option("--version")->description("print the version");
  // For the build, which installs what it prints; not a user's option, so not in the help.
  app_.add_flag("--bash-completion", bash_completion_)->group("");
  app_.footer(
      "Run `gyrovane help COMMAND` or `gyrovane COMMAND --help` for a command's arguments and "
      "options.\n\n" +
      Footer({"gyrovane info --simulate", "gyrovane stream --simulate --duration 3s -o run.csv"},
             kStreamCodes));
  // Leaves unknown arguments in remaining() instead of throwing, so that Run can word the error
  // through Unexpected.
  app_.allow_extras();
  // One command a run: a command's name after another command is that command's argument
  // (`gyrovane help stream`).
  app_.require_subcommand(0, 1);

  auto* list = Add("list", "list the sensors that can be opened",
                   {"gyrovane list", "gyrovane list --backend serial"},
                   std::string(kCodesOk) + kCodesUsage, [this] { return RunList(list_source_); });
  AddSourceOptions(list, list_source_, verbosity_, false);
  toolkit::AddDirectOption(list, list_source_);

  auto* info = Add("info", "open a sensor, print its settings and calibration table, close it",
                   {"gyrovane info", "gyrovane info A1B2C3D4 --backend serial"}, kSensorCodes,
                   [this] { return RunInfo(info_source_); });
  AddSerial(info, info_source_);
  AddSourceOptions(info, info_source_, verbosity_, true);
  toolkit::AddDirectOption(info, info_source_);

  auto* stream =
      Add("stream", "stream samples as CSV, JSON lines or MCAP until --duration, --count or Ctrl-C",
          {"gyrovane stream --rate I500 --count 1000 -o run.csv",
           "gyrovane stream --simulate --gain G8 --duration 10s --format jsonl",
           "gyrovane stream --duration 1m --profile sensor.toml -o run.csv"},
          kStreamCodes, [this] {
            // Finish must come first: until it has run, stream_ holds no limits, format or
            // profile, only what CLI11 wrote straight into it. A CommandError from it leaves the
            // closure before RunStream is called.
            Finish(stream_, stream_settings_, stream_limits_);
            return RunStream(stream_);
          });
  AddSerial(stream, stream_.source);
  AddSettingOptions(stream, stream_settings_);
  AddOutputOptions(stream, stream_, stream_limits_, false);
  AddSourceOptions(stream, stream_.source, verbosity_, true);
  toolkit::AddDirectOption(stream, stream_.source);

  auto* params = Add("params", "upload a parameter string to a sensor: P or N with 27 '*', or Z",
                     {"gyrovane params @params.txt", "gyrovane params Z A1B2C3D4"}, kSensorCodes,
                     [this] { return RunParams(params_source_, params_text_); });
  // Added ahead of SERIAL so that it takes the first word: in `params Z A1B2C3D4` the parameters
  // are Z and the sensor is A1B2C3D4.
  params
      ->add_option("PARAMETERS", params_text_,
                   "the parameter string, or @FILE for the first line of a file: P or N, then "
                   "the parameters each ended by '*' (exactly 27 '*' in all), sent whole; or Z, "
                   "sent as the single byte Z")
      ->type_name("")
      ->required();
  AddSerial(params, params_source_);
  AddSourceOptions(params, params_source_, verbosity_, true);
  toolkit::AddDirectOption(params, params_source_);

  auto* record = Add("record", "capture the raw bytes a sensor sends, with their times, for replay",
                     {"gyrovane record run.capture --duration 5s",
                      "gyrovane record run.capture --rate I500 --count 500 -o run.csv"},
                     kStreamCodes, [this] {
                       Finish(record_, record_settings_, record_limits_);
                       return RunRecord(record_file_, record_);
                     });
  // The capture file is a positional argument of its own and comes before SERIAL. It is separate
  // from -o, which here names a second file for the decoded samples.
  record
      ->add_option("FILE", record_file_,
                   "the capture file to write (its format: capture/CAPTURE_FORMAT.md)")
      ->type_name("")
      ->required();
  AddSerial(record, record_.source);
  AddSettingOptions(record, record_settings_);
  AddOutputOptions(record, record_, record_limits_, true);
  AddSourceOptions(record, record_.source, verbosity_, true);
  toolkit::AddDirectOption(record, record_.source);

  auto* replay =
      Add("replay", "play a capture back through the control, printing its samples as stream does",
          {"gyrovane replay run.capture -o replayed.csv",
           "gyrovane replay run.capture --realtime --format jsonl",
           "gyrovane replay run.capture --profile sensor.toml -o physical.csv"},
          kReplayCodes, [this] {
            // A capture is played with no settings from the command line, so this command has no
            // setting options and empty texts take their place.
            Finish(replay_, {}, replay_limits_);
            return RunReplay(replay_file_, replay_, replay_realtime_);
          });
  replay->add_option("FILE", replay_file_, "a capture written by gyrovane record")
      ->type_name("")
      ->required();
  AddOutputOptions(replay, replay_, replay_limits_, false);
  replay->add_flag("--realtime", replay_realtime_,
                   "play the capture at its recorded pace, as the sensor sent it (default: as "
                   "fast as the machine goes)");
  // Replay opens no sensor and so skips AddSourceOptions, to which the sensor commands hand
  // verbosity_. The verbose option is therefore added by itself.
  AddVerbose(replay, verbosity_);

#ifdef GYROVANE_HAVE_LIBNATS
  // --- `pull`: a sensor's samples back from NATS JetStream (fleet/) ---
  auto* pull = Add(
      "pull",
      "read a sensor's samples back from the NATS JetStream stream daemons publish to, in sample "
      "order, each once, with gaps where samples are missing; written as stream writes them",
      {"gyrovane pull A1B2C3D4 --nats nats://nats1:4222,nats://nats2:4222 -o a1.csv",
       "gyrovane pull SIM00001 --since 2024-12-18T09:30:00Z --count 10000 -o part.jsonl",
       "gyrovane pull SIM00001 --session 1734514200123456 -o one-stream.csv"},
      std::string(kCodesOk) + kCodesFailed + kCodesUsage, [this] {
        // The same checks and messages as for stream: pull_.output is filled by the shared output
        // options below, and there are no sensor settings to read.
        Finish(pull_.output, {}, pull_limits_);
        return RunPull(pull_);
      });
  pull->add_option("SERIAL", pull_.serial, "the sensor's USB serial number")
      ->type_name("")
      ->required();
  pull->add_option("--nats", pull_.nats,
                   "the NATS servers of the cluster (default: nats://127.0.0.1:4222)")
      ->type_name("URL[,URL...]");
  // ExistingFile is checked during the parse, so a missing file is reported through ParseErrorLine
  // and the command never starts.
  pull->add_option("--nats-creds", pull_.nats_creds, "the user's credentials file (.creds)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  pull->add_option("--subject-prefix", pull_.subject_prefix,
                   "the prefix the sensor's daemon published under (default: any "
                   "gyrovane.HOSTNAME)")
      ->type_name("PREFIX");
  // The option is kept in a variable because --session needs it below: excludes makes the parse
  // fail when both are given, so a pull is narrowed by time or by stream, not both.
  auto* since = pull->add_option("--since", pull_.since,
                                 "only samples taken at or after this UTC time (ISO 8601)")
                    ->type_name("TIME");
  pull->add_option("--session", pull_.session,
                   "only this stream, by the id its metadata and events give it")
      ->type_name("ID")
      ->excludes(since);
  AddOutputOptions(pull, pull_.output, pull_limits_, false);
  // --- end of `pull` ---
#endif

  auto* plot =
      Add("plot",
          "draw the samples of stream (CSV or JSON lines) or of a capture as an SVG image: "
          "gyroscope, accelerometer, temperature against time",
          {"gyrovane plot run.csv -o run.svg",
           "gyrovane stream --simulate --count 500 | gyrovane plot - -o - > run.svg"},
          std::string(kCodesOk) +
              "  1  the command failed: a file that cannot be read or written\n" + kCodesUsage,
          [this] { return RunPlot(plot_input_, plot_output_); });
  plot->add_option("FILE", plot_input_,
                   "the samples, as gyrovane stream writes them (CSV or JSON lines) or as a "
                   "capture of gyrovane record holds them, or - for the standard input")
      ->type_name("")
      ->required();
  // Required, unlike the -o of stream: an image is sent to standard output only when the user asks
  // for it with -.
  plot->add_option("-o,--output", plot_output_,
                   "the image to write (.svg), or - for the standard output")
      ->type_name("FILE")
      ->required();

  auto* convert = Add(
      "convert",
      "write a capture, CSV, JSON lines or MCAP file as CSV, JSON lines or MCAP, keeping "
      "every sample, gap and fact of its metadata",
      {"gyrovane convert run.capture -o run.mcap", "gyrovane convert run.mcap -o run.csv",
       "gyrovane convert run.csv -o run.mcap --compression lz4"},
      std::string(kCodesOk) +
          "  1  the command failed: a file that cannot be read or written, or is not one of "
          "these\n"
          "  2  bad command line, or a conversion that would lose what the input holds "
          "(samples to a capture)\n" +
          kCodesLost + kCodesErrors,
      [this] {
        // Finish is not used here, because an option left out must stay distinguishable from its
        // default. "capture" is accepted although the help does not list it, and is passed on as
        // to_capture so that RunConvert can answer it. With no --format, convert_.format is left
        // untouched.
        if (convert_format_ == "capture") {
          convert_.to_capture = true;
        } else if (!convert_format_.empty()) {
          if (convert_format_ != "csv" && convert_format_ != "jsonl" && convert_format_ != "mcap") {
            throw CommandError(kExitUsage,
                               fmt::format("--format {}: use csv, jsonl or mcap", convert_format_));
          }
          convert_.format = convert_format_ == "jsonl"  ? SampleFormat::Jsonl
                            : convert_format_ == "mcap" ? SampleFormat::Mcap
                                                        : SampleFormat::Csv;
        }
        // No value means that --time was not given, and the help promises the input's own form in
        // that case. Falling back to seconds here, as Finish does, would break that promise for a
        // file with UTC times.
        convert_.time = TimeOf(convert_time_);
        convert_.compression = CompressionOf(convert_compression_);
        convert_.profile = LoadProfile(convert_profile_);
        return RunConvert(convert_input_, convert_);
      });
  convert
      ->add_option("FILE", convert_input_,
                   "a capture of gyrovane record, or samples as gyrovane stream writes them (CSV, "
                   "JSON lines or MCAP); what it is comes from its content. A file cut short (a "
                   "run that was killed) is converted up to where it is whole, with a warning")
      ->type_name("")
      ->required();
  convert
      ->add_option("-o,--output", convert_.output,
                   "the file to write, or - for the standard output (with --format)")
      ->type_name("FILE")
      ->required();
  convert
      ->add_option("--format", convert_format_,
                   "csv, jsonl or mcap (default: as -o's name ends: .csv, .jsonl, .mcap). A "
                   "capture cannot be made from samples: it holds the sensor's own bytes")
      ->type_name("csv|jsonl|mcap");
  convert
      ->add_option("--time", convert_time_,
                   "how CSV and JSON lines write the two times: seconds or utc (default: as the "
                   "input has them; seconds from a capture or MCAP)")
      ->type_name("seconds|utc");
  AddCompression(convert, convert_compression_);
  convert
      ->add_option("--profile", convert_profile_,
                   "a sensor profile (profile/PROFILE_FORMAT.md): physical columns beside the "
                   "counts. Needed for a file that holds them, which would lose them without it")
      ->type_name("FILE");
  convert->add_flag("-q,--quiet", convert_.quiet, "no summary on stderr");
  auto* allan = Add(
      "allan",
      "how noisy each axis is: its overlapping Allan deviation and the noise terms N, B and K "
      "read from it",
      {"gyrovane allan still.capture",
       "gyrovane allan still.csv --axes gyro -o adev.csv --plot "
       "adev.svg",
       "gyrovane allan still.capture --profile sensor.toml --kalibr imu.yaml"},
      std::string(kCodesOk) +
          "  1  the command failed: a file that cannot be read or written, a record too short\n" +
          kCodesUsage,
      [this] { return RunAllan(allan_); });
  allan
      ->add_option("FILE", allan_.input,
                   "the samples, as gyrovane stream writes them (CSV or JSON lines) or a capture "
                   "of gyrovane record, or - for the standard input; taken at the rate its "
                   "settings say, else at the rate of its sample times. Best a long record of "
                   "the sensor at rest")
      ->type_name("")
      ->required();
  // type_name only labels the value in the help and lists the words for the bash completion; CLI11
  // does not check it. Whatever was typed reaches RunAllan as it is.
  allan
      ->add_option("--axes", allan_.axes,
                   "which axes: gyro (GYROX..Z), accel (ACCELX..Z) or all (the default)")
      ->type_name("gyro|accel|all");
  allan
      ->add_option("-o,--output", allan_.output,
                   "write the table: tau, adev and its confidence interval (adev_low, adev_high) "
                   "per axis; JSON when FILE ends in .json (with the terms too), else CSV; - for "
                   "the standard output")
      ->type_name("FILE");
  allan
      ->add_option("--plot", allan_.plot,
                   "draw the curves, log-log, with the lines N, B and K are read from, as an SVG "
                   "image")
      ->type_name("FILE.svg");
  allan
      ->add_option("--kalibr", allan_.kalibr,
                   "write the noise file of camera-IMU calibration tools (noise densities and "
                   "random walks in rad/s and m/s^2, and the rate) as YAML; needs --profile")
      ->type_name("FILE.yaml");
  allan
      ->add_option("--profile", allan_.profile,
                   "a sensor profile (profile/PROFILE_FORMAT.md): the axes it holds are taken in "
                   "its physical units, the others stay counts")
      ->type_name("FILE");

  auto* calibrate = Add(
      "calibrate",
      "estimate the gyroscope's offsets from a still record, or the accelerometer's offsets, "
      "scales and misalignment from six still poses, into a sensor profile",
      {"gyrovane calibrate still.capture --profile sensor.toml",
       "gyrovane calibrate --accel poses.capture -o sensor.toml",
       "gyrovane calibrate --accel z+.csv z-.csv x+.csv x-.csv y+.csv y-.csv --profile "
       "sensor.toml --gravity 9.8119"},
      std::string(kCodesOk) +
          "  1  the command failed: a file that cannot be read or written, a record without the "
          "still stretches or poses needed\n" +
          kCodesUsage,
      [this] { return RunCalibrate(calibrate_); });
  // Takes one file or several, as the six-pose example shows. The inputs go to RunCalibrate
  // unchecked, so the number of files is not judged here.
  calibrate
      ->add_option("FILE", calibrate_.inputs,
                   "the records (captures, CSV or JSON lines): for the gyroscope one of the sensor "
                   "at rest; with --accel one holding six still poses, one with each of +x, -x, "
                   "+y, -y, +z, -z up (found by themselves), or one file a pose")
      ->type_name("")
      ->required();
  // A flag takes no value from the next word, so in `calibrate --accel poses.capture` the file
  // name is still read as FILE.
  calibrate->add_flag("--accel", calibrate_.accel,
                      "calibrate the accelerometer from six poses (default: the gyroscope's "
                      "offsets)");
  calibrate
      ->add_option("--profile", calibrate_.profile,
                   "the profile to start from, and to update when -o is not given; the gyroscope "
                   "needs one holding its unit and scale")
      ->type_name("FILE");
  calibrate->add_option("-o,--output", calibrate_.output, "the profile to write (TOML)")
      ->type_name("FILE");
  calibrate
      ->add_option("--gravity", calibrate_.gravity,
                   "the local gravity in m/s^2 (default: the standard 9.80665)")
      ->type_name("M/S^2");
  // The label is split at '|' for the bash completion, which offers m/s^2 and g; the text itself
  // is not checked here.
  calibrate
      ->add_option("--unit", calibrate_.unit,
                   "the accelerometer's unit in the profile: m/s^2 or g (default: the profile's, "
                   "else m/s^2)")
      ->type_name("m/s^2|g");

  // The commands that live with what they run (the live view, the daemon), where this program
  // has them.
  for (const toolkit::RegisteredCommand& command : toolkit::RegisteredCommands()) {
    // `make` receives this object and can register through Add, so its command gets the same
    // footer, handling of stray arguments, lookup and dispatch as those above. The loop has to
    // stay ahead of the help flags set at the end.
    command.make(*this);
  }

  Add("about", "print the About texts", {}, "", [] { return RunAbout(); });

  // Prints the help of a command by its name. An empty topic means that none was given and shows
  // the top-level help. An unknown one throws, and Run adds the hint to the message and returns
  // the usage code.
  auto* help = Add("help", "show the help of a command, or this help", {"gyrovane help stream"}, "",
                   [this]() -> int {
                     if (help_topic_.empty()) {
                       fmt::print("{}", RenderHelp(app_, "gyrovane"));
                       return kExitOk;
                     }
                     const CLI::App* topic = Find(help_topic_);
                     if (topic == nullptr) throw CommandError(kExitUsage, NotACommand(help_topic_));
                     fmt::print("{}", RenderHelp(*topic, "gyrovane " + topic->get_name()));
                     return kExitOk;
                   });
  help->add_option("COMMAND", help_topic_, "the command")->type_name("");

  // Runs after every Add, so registered commands are covered as well. CLI11 drops the help flag a
  // command already has and adds the new one, which puts -h behind the command's own options.
  for (const Command& c : commands_) c.app->set_help_flag("-h,--help", "show this help");
}

// Looks for the exact name and returns null when there is none; callers test for that. The pointer
// stays owned by app_.
CLI::App* CommandLine::Find(const std::string& name) const {
  for (const Command& c : commands_) {
    if (c.app->get_name() == name) return c.app;
  }
  return nullptr;
}

std::vector<std::string> CommandLine::CommandNames() const {
  std::vector<std::string> names;
  for (const Command& c : commands_) names.push_back(c.app->get_name());
  return names;
}

// Names the typed word, the nearest command if ClosestName finds one, and then the whole list:
// "strem is not a command (did you mean stream?); the commands are list, info, ..." No newline or
// help hint is added; callers append the latter.
std::string CommandLine::NotACommand(const std::string& typed) const {
  std::string line = fmt::format("{} is not a command", typed);
  if (const auto near = ClosestName(typed, CommandNames())) {
    line += fmt::format(" (did you mean {}?)", *near);
  }
  std::string all;
  for (const std::string& n : CommandNames()) all += (all.empty() ? "" : ", ") + n;
  return line + "; the commands are " + all;
}

// Starts with its own semicolon, so it can be appended to a finished message. Null stands for no
// command and points to the top-level help.
std::string CommandLine::SeeHelp(const CLI::App* command) {
  return command == nullptr ? "; see gyrovane --help"
                            : fmt::format("; see gyrovane {} --help", command->get_name());
}

// Words the error for one leftover argument. A scope without a parent is the top level, where an
// option may simply stand too early; within a command, a stray word means that the command takes
// no more arguments.
std::string CommandLine::Unexpected(const CLI::App& scope, const CLI::App* command,
                                    const std::string& arg) const {
  const bool top = scope.get_parent() == nullptr;
  // A lone "-" counts as an argument and not as an option, since commands use it for standard
  // input or output.
  if (arg.size() < 2 || arg[0] != '-') {
    return fmt::format("{}: unexpected argument{}", arg,
                       top ? "" : fmt::format("; {} takes no more", scope.get_name()));
  }
  // Drops a value attached with '=', so --rat=I500 is looked up and reported as --rat.
  const std::string name = arg.substr(0, arg.find('='));
  std::vector<std::string> options;
  for (const CLI::Option* o : scope.get_options()) {
    if (o->get_group().empty()) continue;
    for (const std::string& l : o->get_lnames()) options.push_back("--" + l);
    for (const std::string& s : o->get_snames()) options.push_back("-" + s);
  }
  std::string line = fmt::format("{}: unknown option", name);
  if (top) {
    // An option of the commands, given before the command.
    for (const Command& c : commands_) {
      // With a command known, only that one is asked, and the loop merely repeats the question.
      // Without one, the first command in order of adding that has the option serves as the
      // example. So `gyrovane --count 5 stream` answers "options go after the command, as in
      // gyrovane stream --count".
      const CLI::App* owner = command != nullptr ? command : c.app;
      if (owner->get_option_no_throw(name) != nullptr) {
        return line + fmt::format("; options go after the command, as in gyrovane {} {}",
                                  owner->get_name(), name);
      }
    }
  }
  // Reached only when no command was found to own the option. The candidates are the shown options
  // of `scope`, so hidden ones are not suggested.
  if (const auto near = ClosestName(name, options))
    line += fmt::format(" (did you mean {}?)", *near);
  return line;
}

// Rewrites the two commonest faults using the option's own description and passes the rest on in
// CLI11's words. It depends on the shape of those messages, so a change of wording in CLI11 falls
// through to the plain text. `command` may be null.
std::string CommandLine::ParseErrorLine(const CLI::ParseError& e, const CLI::App* command) const {
  std::string what = e.what();
  // Errors are printed as one line, so anything after the first newline is cut off.
  if (const auto nl = what.find('\n'); nl != std::string::npos) what.resize(nl);
  const std::string kind = e.get_name();
  // "FILE is required": a missing argument, named with what it is.
  if (kind == "RequiredError" && command != nullptr) {
    // The first word is the argument's name: "FILE is required" becomes "replay needs FILE: a
    // capture written by gyrovane record".
    const std::string name = what.substr(0, what.find(' '));
    if (const CLI::Option* o = command->get_option_no_throw(name)) {
      return fmt::format("{} needs {}: {}", command->get_name(), name, o->get_description());
    }
  }
  // "--count: 1 required TEXT missing": an option at the end without its value.
  if (kind == "ArgumentMismatch" && what.find(" missing") != std::string::npos) {
    // The text before the colon names the option, and its type name says what is wanted: "--count
    // needs a value (N)". Without a command the option cannot be looked up, and the part in
    // brackets is left out.
    const std::string name = what.substr(0, what.find(':'));
    const CLI::Option* o = command != nullptr ? command->get_option_no_throw(name) : nullptr;
    return fmt::format("{} needs a value{}", name,
                       o != nullptr ? " (" + o->get_type_name() + ")" : std::string());
  }
  return what;
}

// Goes from arguments to exit code in a fixed order: a missing or unknown command, the parse,
// leftover arguments, the completion script, then the command itself. Each stage returns as soon
// as it has printed its line, so a command starts only when the whole line was understood.
int CommandLine::Run(int argc, char** argv) {
  if (argc < 2) {
    std::string all;
    for (const std::string& n : CommandNames()) all += (all.empty() ? "" : ", ") + n;
    PrintLine(fmt::format("a command is needed: {}; see gyrovane --help", all));
    return kExitUsage;
  }
  // CLI11 would take an unknown command for a stray argument; say what the commands are.
  const std::string first = argv[1];
  // An empty first argument or one that starts with a dash is not taken for a command's name; the
  // parse decides about those. Until then `command` stays null and errors point to the top-level
  // help.
  CLI::App* command = first.empty() || first[0] == '-' ? nullptr : Find(first);
  if (!first.empty() && first[0] != '-' && command == nullptr) {
    PrintLine(NotACommand(first));
    return kExitUsage;
  }

  // Help and version requests are exceptions too, and derive from ParseError. Their handlers must
  // come before the general one, or --help would be reported as a bad command line.
  try {
    app_.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app_.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app_.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app_.exit(e);
  } catch (const CLI::ParseError& e) {
    PrintLine(ParseErrorLine(e, command) + SeeHelp(command));
    return kExitUsage;
  }
  // Finds a command that followed options, which the look at argv[1] missed. In `gyrovane --count
  // 5 stream` it is null until this line, and then stream.
  if (const auto parsed = app_.get_subcommands(); !parsed.empty()) command = parsed.front();
  // The top level is checked before the command, so an argument that stands too early is reported
  // first. remaining() is asked of each level separately, and only the first leftover is named.
  for (const CLI::App* scope :
       {static_cast<const CLI::App*>(&app_), static_cast<const CLI::App*>(command)}) {
    if (scope == nullptr) continue;
    const std::vector<std::string> extra = scope->remaining();
    if (!extra.empty()) {
      PrintLine(Unexpected(*scope, command, extra.front()) + SeeHelp(command));
      return kExitUsage;
    }
  }
  // Comes after the check for leftovers, so a misspelt option cannot end up producing a script.
  // When a command was given as well, the flag has no effect and the command runs.
  if (bash_completion_ && command == nullptr) {
    // The keys are matched against the type names of the options. If the options' names change and
    // these do not, those values are no longer completed and become free text.
    fmt::print("{}", BashCompletion(app_, {{"GAIN", sensor::SettingChoices(protocol::kGain)},
                                           {"FILTER", sensor::SettingChoices(protocol::kFilter)},
                                           {"RATE", sensor::SettingChoices(protocol::kRate)}}));
    return kExitOk;
  }
  // CLI11 was told that zero commands are acceptable, so an absent one is caught here, with this
  // program's own message and exit code.
  if (command == nullptr) {
    PrintLine("a command is needed" + SeeHelp(nullptr));
    return kExitUsage;
  }

  // Set once the parse has filled verbosity_ and before the command starts, so its whole run uses
  // the level asked for.
  SetVerbosity(verbosity_);
  InstallInterruptHandler();
#ifdef SIGPIPE
  // A closed pipe is reported by the write that meets it, so the stream can close the sensor.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  try {
    // Compares nodes, not names. require_subcommand allows at most one command, so at most one
    // closure runs, and its result is the exit code of the program's run.
    for (const Command& c : commands_) {
      if (c.app == command) return c.run();
    }
  } catch (const CommandError& e) {
    // The hint to the help is added only for usage errors; for a failure while running, such as an
    // unreadable file, it would not help.
    PrintLine(e.exit_code() == kExitUsage ? e.what() + SeeHelp(command) : e.what());
    return e.exit_code();
  } catch (const sensor::Failure& e) {
    PrintLine(e.what());
    // The kind of failure picks the exit code, so scripts can tell one sensor failure from another
    // where ExitCodeOf gives them different codes.
    return ExitCodeOf(e.kind());
  } catch (const std::exception& e) {
    // Catches the standard exceptions the handlers above did not take, so these also end in one
    // line and the failure code instead of terminating the program.
    PrintLine(fmt::format("internal error: {}", e.what()));
    return kExitFailed;
  }
  // Reached only if the parsed command has no entry in commands_, which takes a subcommand that
  // was added without Add.
  return kExitUsage;
}

}  // namespace

// The object lives on this stack frame for the whole run, which keeps the members that the parser
// and the closures refer to in place. Each call builds the table afresh, so no option values carry
// over from an earlier call.
int RunCommandLine(int argc, char** argv) {
  CommandLine command_line;
  return command_line.Run(argc, argv);
}

}  // namespace gyrovane::cli
