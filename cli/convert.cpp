// `gyrovane convert`: a capture, CSV, JSON lines or MCAP file as CSV, JSON lines or MCAP. A
// capture goes through the control as `replay` plays it; sample files are read
// (sample_files.h) and written again by the stream's own writers, so every sample, gap and fact
// of the metadata comes through. What cannot be made from the input (a capture from samples,
// which lack the sensor's bytes) is refused before anything is written.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "cli/commands.h"
#include "cli/files.h"
#include "cli/sample_files.h"
#include "cli/toolkit_names.h"

namespace gyrovane::cli {

namespace {

// The name of a format as the messages of this file print it; the empty string answers a value
// that has no case above.
std::string_view FormatName(SampleFormat f) {
  switch (f) {
    case SampleFormat::Csv:
      return "CSV";
    case SampleFormat::Jsonl:
      return "JSON lines";
    case SampleFormat::Mcap:
      return "MCAP";
  }
  return "";
}

// Passes what a sample file holds to a writer, its times moved where the two count alike.
class Rewrite final : public SampleFileVisitor {
 public:
  // Keeps references, not copies: the name and the options must outlive this object. RunConvert
  // passes its own, with the format already filled in, since Head and Error dereference it without
  // asking.
  Rewrite(const std::string& name, const ConvertOptions& options)
      : name_(name), options_(options) {}

  // Must come before every other call, because the writer that Row, Gap, Settings, Error and End
  // use is null until the last lines here. All the refusals stand ahead of the opening of the
  // output.
  void Head(const SampleFileHead& head) override {
    if (head.host_time_only) {
      throw CommandError(kExitFailed,
                         fmt::format("{}: written before the sample times, with the host's time "
                                     "alone: it has no time_s and arrival_s to convert",
                                     name_));
    }
    // Either sign is enough: columns of physical values in the file, or a profile named in its
    // metadata.
    const bool physical =
        !head.physical_columns.empty() || (head.metadata && !head.metadata->profile.empty());
    if (physical && !options_.profile) {
      throw CommandError(
          kExitUsage,
          fmt::format("{}: holds physical values of a sensor profile ({}), which follow from the "
                      "counts and the profile: give the profile with --profile FILE to write "
                      "them again; without it they would be lost",
                      name_,
                      head.metadata && !head.metadata->profile.empty()
                          ? head.metadata->profile
                          : fmt::format("columns {}", fmt::join(head.physical_columns, ", "))));
    }
    from_ = head.time;
    WriterOptions w;
    w.format = *options_.format;
    // Without a time format in the options the input's own is kept, so the times pass through with
    // no shift and no UTC start is needed.
    w.time = options_.time.value_or(head.time);
    w.metadata = head.metadata.has_value();
    w.compression = options_.compression.value_or(mcap::Compression::Zstd);
    w.profile = options_.profile;
    const std::optional<std::int64_t> utc =
        head.metadata ? head.metadata->utc_start_us : std::nullopt;
    // Seconds count from the start of the stream and UTC from the epoch, so only the UTC start in
    // the metadata links the two. With a start of 1,700,000,000,000,000 us, a row at 2,500,000 us
    // (2.5 s) becomes 1,700,000,002,500,000; the other way the same number is subtracted.
    if (w.time != from_) {
      if (!utc) {
        throw CommandError(kExitFailed,
                           fmt::format("{}: its times cannot be written {}: the file holds no "
                                       "UTC start",
                                       name_, w.time == TimeFormat::Utc ? "as UTC" : "in seconds"));
      }
      shift_ = w.time == TimeFormat::Utc ? *utc : -*utc;
    }
    // Without this check, Begin below would be handed an empty FileMetadata for an MCAP file. CSV
    // and JSON lines may go on, because their writer is told through w.metadata that there is
    // none.
    if (w.format == SampleFormat::Mcap && !head.metadata) {
      throw CommandError(kExitFailed,
                         fmt::format("{}: written without its metadata (--no-metadata): MCAP "
                                     "needs the sensor's serial number and settings it lacks",
                                     name_));
    }
    // Made only now, so that a refused input leaves no file behind.
    out_.emplace(options_.output);
    writer_ = MakeSampleWriter(w, out_->file());
    writer_->Begin(head.metadata.value_or(FileMetadata{}));
  }
  // Both times move by the same shift, so the delay between sample and arrival stays as it was.
  // The record number is passed on unchanged.
  void Row(std::int64_t t_us, std::int64_t a_us, std::uint64_t n,
           const records::Sample& s) override {
    ++rows_;
    writer_->Row(t_us + shift_, a_us + shift_, n, s);
  }
  // Counts the holes and the records lost in them apart: a hole of 3 and one of 5 make gaps_ 2 and
  // missing_ 8, which the summary in RunConvert prints.
  void Gap(std::uint64_t before, std::uint32_t missing) override {
    ++gaps_;
    missing_ += missing;
    writer_->Gap(before, missing);
  }
  void Settings(std::int64_t t_us, std::int32_t gain, std::int32_t filter,
                std::int32_t rate) override {
    writer_->Settings(t_us, gain, filter, rate);
  }
  void Error(std::int64_t t_us, std::int32_t number, std::string_view words) override {
    ++errors_;
    // Said on stderr, as the stream said it, where the output has no place for it.
    if (*options_.format != SampleFormat::Mcap && !options_.quiet) {
      PrintLine(fmt::format("error {}: {} (time_s {:.3f})", number, words,
                            static_cast<double>(t_us) / 1e6));
    }
    writer_->Error(t_us, number, words);
  }

  // The file's end; throws CommandError when the writes did not reach it.
  void End() {
    // The order matters: the writer's End may still put text into the file's buffer, which Finish
    // then flushes, and the writer's error is read last, when nothing more is to be written. EPIPE
    // is let through, since a reader such as head may close the pipe once it has enough.
    writer_->End();
    out_->Finish();
    if (const int e = writer_->error(); e != 0 && e != EPIPE) {
      throw CommandError(kExitFailed,
                         fmt::format("cannot write {}: {}", options_.output, std::strerror(e)));
    }
  }
  std::uint64_t rows() const { return rows_; }
  std::uint64_t gaps() const { return gaps_; }
  std::uint64_t missing() const { return missing_; }
  std::uint64_t errors() const { return errors_; }

 private:
  const std::string& name_;
  const ConvertOptions& options_;
  // Empty until Head opens it. Declared before writer_, so the writer, which holds this file's
  // handle, is destroyed first, while the file is still open.
  std::optional<OutputFile> out_;
  std::unique_ptr<SampleWriter> writer_;
  TimeFormat from_ = TimeFormat::Seconds;
  // Microseconds added to the times of each row; stays 0 unless Head finds that the input and the
  // output count time differently.
  std::int64_t shift_ = 0;
  std::uint64_t rows_ = 0, gaps_ = 0, missing_ = 0, errors_ = 0;
};

}  // namespace

// Works on a copy of the options, because the format may have to be filled in from the output's
// name. Every check that needs only the options and the first bytes comes before either path below
// opens the output.
int RunConvert(const std::string& input, const ConvertOptions& given) {
  ConvertOptions options = given;
  // What the input is, from its first bytes.
  std::error_code ec;
  // On Linux a directory can be opened as a stream and fails only when read, so it is refused here
  // with the system's words. A path that does not exist is no directory either, and falls to the
  // open below.
  if (std::filesystem::is_directory(input, ec)) {
    throw CommandError(kExitFailed,
                       fmt::format("cannot read {}: {}", input, std::strerror(EISDIR)));
  }
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    throw CommandError(kExitFailed, fmt::format("cannot read {}: {}", input, std::strerror(errno)));
  }
  std::string first(16, '\0');
  // A file shorter than 16 bytes is no error here: with 5 bytes, gcount is 5 and the string is cut
  // to that. The short read leaves the stream failed, though, so clear must come before seekg,
  // which does nothing on a failed stream.
  in.read(first.data(), static_cast<std::streamsize>(first.size()));
  first.resize(static_cast<std::size_t>(in.gcount()));
  in.clear();
  in.seekg(0);
  const SampleFileKind kind = SampleFileKindOf(first);

  // What to write, and whether it can be made from this input.
  bool capture_named = false;
  // The output's name is consulted only when neither a format nor a capture was asked for, so an
  // explicit --format wins over the extension.
  if (!options.format && !options.to_capture) {
    options.format = SampleFormatOfName(options.output, &capture_named);
  }
  // A capture is refused whatever the input is; the kind only decides the advice, to copy the file
  // or to record from a sensor.
  if (options.to_capture || capture_named) {
    throw CommandError(
        kExitUsage,
        kind == SampleFileKind::Capture
            ? fmt::format("{} is a capture already: copy it to {}", input, options.output)
            : fmt::format("{} holds samples ({}), not the bytes the sensor sent: a capture cannot "
                          "be made from it; gyrovane record makes one from a sensor",
                          input, SampleFileKindName(kind)));
  }
  if (!options.format) {
    throw CommandError(kExitUsage,
                       fmt::format("-o {}: name the output .csv, .jsonl or .mcap, or give --format",
                                   options.output));
  }
  // Waits until the format is settled, which may have come from the output's name.
  if (options.compression && *options.format != SampleFormat::Mcap) {
    throw CommandError(kExitUsage,
                       fmt::format("--compression: {} has no chunks to compress; it applies to "
                                   "MCAP",
                                   FormatName(*options.format)));
  }
  // An empty output and "-" both mean the standard output. Only a terminal is refused; a pipe or a
  // redirection may take the binary data.
  if (*options.format == SampleFormat::Mcap && (options.output.empty() || options.output == "-") &&
      StdoutIsTerminal()) {
    throw CommandError(kExitUsage,
                       "MCAP is binary: write it to a file (-o run.mcap), not to a "
                       "terminal");
  }
  // OutputFile opens with "wb", which empties the file at once, so writing over the input would
  // destroy it before it is read. SameFile also finds the input behind a link or another spelling
  // of its path.
  if (options.output != "-" && SameFile(input, options.output)) {
    throw CommandError(kExitUsage, fmt::format("{} is both the input and --output: write to "
                                               "another file",
                                               input));
  }

  // The replay opens the capture by its path, so the stream used to look at the first bytes is
  // closed. Times default to seconds here, where the sample path defaults to the input's own
  // format.
  if (kind == SampleFileKind::Capture) {
    in.close();
    StreamOptions replay;
    replay.output = options.output;
    replay.format = *options.format;
    replay.time = options.time.value_or(TimeFormat::Seconds);
    replay.compression = options.compression.value_or(mcap::Compression::Zstd);
    replay.quiet = options.quiet;
    return RunReplay(input, replay, false);
  }

  Rewrite rewrite(input, options);
  // The reader drives the conversion by calling the visitor's methods as it meets the file's
  // contents. End follows only when it returns; if it throws, the destructors close the output
  // with what was written so far.
  const SampleFileEnd end = ReadSampleFile(in, input, rewrite);
  rewrite.End();
  // An input that breaks off is still converted and the command still succeeds. This note and the
  // next are printed even under quiet, which silences only the summary.
  if (!end.cut_short.empty()) {
    PrintLine(fmt::format("{}: {}; converting what comes before it", input, end.cut_short));
  }
  if (end.other_messages != 0) {
    PrintLine(fmt::format("{}: {} message{} on other topics than the sensor's left out", input,
                          end.other_messages, end.other_messages == 1 ? "" : "s"));
  }
  if (!options.quiet) {
    PrintLine(fmt::format("{} samples{} from {} to {}", rewrite.rows(),
                          rewrite.gaps() == 0
                              ? ""
                              : fmt::format(", {} gap{} ({} records lost)", rewrite.gaps(),
                                            rewrite.gaps() == 1 ? "" : "s", rewrite.missing()),
                          SampleFileKindName(kind), FormatName(*options.format)));
  }
  return kExitOk;
}

}  // namespace gyrovane::cli
