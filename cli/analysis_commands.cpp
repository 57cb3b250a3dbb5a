// The commands that characterise a sensor from a record of it: allan (how noisy each axis is)
// and calibrate (offsets, scales and misalignment from still records, into a sensor profile).
// Both read what plot reads: a capture (replayed as replay does), or the CSV or JSON lines of
// stream.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/allan.h"
#include "analysis/allan_plot.h"
#include "analysis/calibration.h"
#include "analysis/imu_noise_file.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/svg_plot.h"
#include "cli/toolkit_names.h"
#include "control/protocol.h"
#include "profile/sensor_profile.h"

namespace gyrovane::cli {

namespace {

// Turns recorded samples into Allan deviation results or into the tables of a sensor profile. Both
// commands check their options first; ReadRecord then makes each input, capture or text, into one
// series with a rate, which goes to the per-axis curves or is joined with others for a
// calibration. Columns are addressed by position throughout: 0 to 2 are the gyroscope, 3 to 5 the
// accelerometer and 6 the temperature, in the order of these names. Failures detected here leave
// as CommandError, with kExitUsage for options or profiles that cannot be used and kExitFailed for
// data that cannot be analysed.
constexpr std::array<const char*, 7> kRawNames = {"GYROX",  "GYROY",  "GYROZ", "ACCELX",
                                                  "ACCELY", "ACCELZ", "TEMP"};

// A file's samples and the rate they were taken at.
struct Record {
  std::string name;
  SampleSeries series;
  // Samples per second. ReadRecord throws rather than return a record whose rate it could not
  // tell, so callers divide by it without a check.
  double rate = 0;
  std::string rate_from;  // where the rate came from, in words
};

// Only the path is folded to lower case, in its own copy, so `ext` must be given in lower case:
// "Plot.SVG" ends with ".svg", but nothing ends with ".SVG".
bool EndsWith(std::string path, std::string_view ext) {
  if (path.size() < ext.size()) return false;
  for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
}

// The rate from the sample times: one over the median step between samples in a row, so a gap
// or a late sample does not move it.
std::optional<double> EstimatedRate(const SampleSeries& s) {
  std::vector<double> steps;
  // Walks `breaks` alongside the samples in a single pass, which needs the break indices in
  // ascending order.
  std::size_t next_break = 0;
  for (std::size_t i = 1; i < s.time_s.size(); ++i) {
    while (next_break < s.breaks.size() && s.breaks[next_break] < i) ++next_break;
    // A break at i means records were lost just before sample i, so the step from i - 1 to i spans
    // the gap and is left out. With a break at 3, time 3 minus time 2 is not counted.
    if (next_break < s.breaks.size() && s.breaks[next_break] == i) continue;
    steps.push_back(s.time_s[i] - s.time_s[i - 1]);
  }
  // Fewer than two samples, or a break before each later one, leave no step to judge by.
  if (steps.empty()) return std::nullopt;
  // Only the middle element has to be in its sorted place, so a full sort is not needed. For an
  // even count this is the upper of the two middle steps: steps of 0.01, 0.05, 0.01 and 0.01 s
  // give index 2, which is 0.01 s, hence 100 Hz.
  std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2),
                   steps.end());
  const double step = steps[steps.size() / 2];
  // Written as a negation so that a NaN step is refused along with zero and negative ones; the
  // division below needs a positive step.
  if (!(step > 0)) return std::nullopt;
  return 1 / step;
}

// Reads one input whole and settles its rate, or throws when it has no samples or no rate can be
// told. A file cut short and records lost in the middle are only reported, and the samples that
// could be read are used.
Record ReadRecord(const std::string& path) {
  Record r;
  r.name = path == "-" ? "the standard input" : path;
  std::string text = ReadWholeFile(path);
  // A capture is replayed through the control, as replay does.
  if (text.rfind("gyrovane-capture", 0) == 0) text = ReplayToCsv(text, r.name);
  // From here a capture and a text file take the same path, since the replay has put the capture
  // into CSV.
  std::istringstream in(text);
  SampleFileEnd end;
  r.series = ReadSampleSeries(in, r.name, &end);
  if (!end.cut_short.empty()) {
    PrintLine(fmt::format("{}: {}; using what comes before it", r.name, end.cut_short));
  }
  if (r.series.time_s.empty()) {
    throw CommandError(kExitFailed, fmt::format("{}: no samples in it", r.name));
  }
  // The rate in the metadata is preferred to the measured one. Without metadata, or when its
  // setting maps to no positive rate, per_s is not above 0 and the sample times decide instead.
  const int per_s = r.series.metadata ? protocol::RecordsPerSecond(r.series.metadata->rate) : 0;
  if (per_s > 0) {
    r.rate = per_s;
    r.rate_from = "the file's settings";
  } else if (const auto estimated = EstimatedRate(r.series)) {
    r.rate = *estimated;
    r.rate_from = "the sample times";
  } else {
    throw CommandError(kExitFailed,
                       fmt::format("{}: its rate cannot be told: no settings in its metadata and "
                                   "too few sample times",
                                   r.name));
  }
  if (!r.series.breaks.empty()) {
    PrintLine(
        fmt::format("{}: records were lost in {} place{}; the samples either side are "
                    "taken as one record",
                    r.name, r.series.breaks.size(), r.series.breaks.size() == 1 ? "" : "s"));
  }
  return r;
}

// A profile that cannot be read becomes a usage error, as the file was named by an option.
profile::Profile LoadProfile(const std::string& path) {
  try {
    return profile::ReadProfile(path);
  } catch (const profile::ProfileError& e) {
    throw CommandError(kExitUsage, e.what());
  }
}

// Six significant digits, in exponent form when the value is large or very small: 1234567 becomes
// 1.23457e+06. The tables and the printed summaries share it, so they round alike.
std::string Number(double v) {
  return fmt::format("{:.6g}", v);
}

// The readings of one axis as the analysis takes them: counts, or physical units when the
// profile holds the axis's group.
struct Axis {
  std::string name;
  std::string unit = "counts";
  std::vector<double> values;
  // Filled in by RunAllan after the axes have been collected; `values` is emptied at that point,
  // so later code may use only the curve and the terms.
  analysis::AllanCurve curve;
  analysis::NoiseTerms terms;
};

// The six axes converted through the profile, the temperature coefficients at each sample's own
// temperature.
std::array<std::vector<double>, 6> Physical(const profile::Profile& p, const SampleSeries& s) {
  std::array<std::vector<double>, 6> out;
  const std::size_t n = s.time_s.size();
  // Each column gets its full length even when the profile lacks its group; such columns stay
  // zero, and the caller must take the raw counts for them instead.
  for (auto& v : out) v.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Without a temperature table the conversion is given 0 for each sample.
    const double t = p.temperature ? profile::ToPhysical(*p.temperature, s.values[6][i]) : 0;
    for (int g = 0; g < 2; ++g) {
      const auto& group = g == 0 ? p.gyro : p.accel;
      if (!group) continue;
      const profile::Vector3 raw = {s.values[g * 3][i], s.values[g * 3 + 1][i],
                                    s.values[g * 3 + 2][i]};
      // The three axes of a group are converted together because the conversion takes the whole
      // vector. Group 1, axis 2 is read from and written to column 5, ACCELZ.
      const profile::Vector3 phys = profile::ToPhysical(*group, raw, t);
      for (int a = 0; a < 3; ++a) out[g * 3 + a][i] = phys[a];
    }
  }
  return out;
}

// Gives the value with its unit, `per` being the suffix the term adds to it, or "--" with the
// reason the term could not be read from the curve.
std::string TermText(const analysis::NoiseTerm& t, const std::string& unit, const char* per) {
  if (!t.value) return "-- (" + t.why_not + ")";
  return fmt::format("{} {}{}", Number(*t.value), unit, per);
}

// One row per tau and three columns per axis: GYROX gives GYROX_adev, GYROX_adev_low and
// GYROX_adev_high. The taus are taken from the first axis alone, so `axes` must not be empty and
// the curves must share the same taus in the same order.
std::string TableCsv(const std::vector<Axis>& axes) {
  std::string out = "tau_s";
  for (const Axis& a : axes) {
    out += fmt::format(",{0}_adev,{0}_adev_low,{0}_adev_high", a.name);
  }
  out += "\n";
  const std::size_t rows = axes.front().curve.tau.size();
  for (std::size_t i = 0; i < rows; ++i) {
    out += Number(axes.front().curve.tau[i]);
    for (const Axis& a : axes) {
      out += fmt::format(",{},{},{}", Number(a.curve.adev[i]), Number(a.curve.adev_low[i]),
                         Number(a.curve.adev_high[i]));
    }
    out += "\n";
  }
  return out;
}

std::string JsonNumbers(const std::vector<double>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Appended in two steps: GCC 12 at -O3 takes `"," + Number(...)` for an overlapping copy.
    if (i != 0) out += ',';
    out += Number(v[i]);
  }
  return out + "]";
}

// A term that could not be read is null rather than 0, so a reader can tell it from a measured
// value.
std::string JsonTerm(const analysis::NoiseTerm& t) {
  if (!t.value) return "null";
  return Number(*t.value);
}

// Names and units go into the text without escaping, so they must hold no quotes or backslashes.
// Doubled braces in the format strings stand for single ones in the output. Each axis carries its
// own tau list, unlike the CSV, and tau_B_s is null whenever B is.
std::string TableJson(const std::vector<Axis>& axes, double rate) {
  std::string out = fmt::format("{{\"rate_hz\":{},\"axes\":{{", Number(rate));
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const Axis& a = axes[i];
    out += fmt::format(
        "{}\"{}\":{{\"unit\":\"{}\",\"tau_s\":{},\"adev\":{},\"adev_low\":{},\"adev_high\":{},"
        "\"N\":{},\"B\":{},\"tau_B_s\":{},\"K\":{}}}",
        i == 0 ? "" : ",", a.name, a.unit, JsonNumbers(a.curve.tau), JsonNumbers(a.curve.adev),
        JsonNumbers(a.curve.adev_low), JsonNumbers(a.curve.adev_high), JsonTerm(a.terms.N),
        JsonTerm(a.terms.B), a.terms.B.value ? Number(a.terms.B.tau) : "null", JsonTerm(a.terms.K));
  }
  return out + "}}\n";
}

}  // namespace

// Options and the profile are checked before the input is read, so a mistake in them is reported
// without waiting for a long record to be replayed.
int RunAllan(const AllanCommandOptions& o) {
  if (o.axes != "gyro" && o.axes != "accel" && o.axes != "all") {
    throw CommandError(kExitUsage, fmt::format("--axes {}: use gyro, accel or all", o.axes));
  }
  if (!o.plot.empty() && o.plot != "-" && !EndsWith(o.plot, ".svg")) {
    throw CommandError(
        kExitUsage,
        fmt::format("--plot {}: the plot is an SVG image; name it something.svg", o.plot));
  }
  // The noise file is built further down from axes[0] to axes[5], which are the six sensor axes
  // only when none was left out.
  if (!o.kalibr.empty() && o.axes != "all") {
    throw CommandError(kExitUsage, fmt::format("--kalibr needs both the gyroscope and the "
                                               "accelerometer: leave out --axes {}",
                                               o.axes));
  }
  if (!o.kalibr.empty() && o.profile.empty()) {
    throw CommandError(kExitUsage,
                       "--kalibr: the noise file is in rad/s and m/s^2, and counts become those "
                       "only through a sensor profile: give one with --profile FILE "
                       "(profile/PROFILE_FORMAT.md)");
  }
  std::optional<profile::Profile> prof;
  if (!o.profile.empty()) prof = LoadProfile(o.profile);
  // `prof` can be dereferenced here because --kalibr without a profile has already been refused.
  if (!o.kalibr.empty() && (!prof->gyro || !prof->accel)) {
    throw CommandError(kExitUsage,
                       fmt::format("--kalibr: {} has no {} table, so that group stays in counts",
                                   o.profile, !prof->gyro ? "[gyro]" : "[accel]"));
  }

  const Record record = ReadRecord(o.input);
  std::array<std::vector<double>, 6> physical;
  if (prof) physical = Physical(*prof, record.series);

  std::vector<Axis> axes;
  for (int i = 0; i < 6; ++i) {
    const bool gyro = i < 3;
    // Skipped axes close up the list: with --axes accel, axes[0] is ACCELX. The option's check
    // above ensures that at least three axes remain.
    if ((gyro && o.axes == "accel") || (!gyro && o.axes == "gyro")) continue;
    Axis a;
    // Chosen for each group separately, so a profile with only a [gyro] table gives converted
    // gyroscope axes beside accelerometer axes in counts.
    const std::optional<profile::AxisGroup> group =
        prof ? (gyro ? prof->gyro : prof->accel) : std::nullopt;
    if (group) {
      a.unit = std::string(profile::UnitName(group->unit));
      std::string lower = kRawNames[i];
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A converted axis is named in lower case with its unit's suffix, which keeps it distinct
      // from the upper-case name of a column in counts.
      a.name = lower + "_" + std::string(profile::UnitSuffix(group->unit));
      a.values = std::move(physical[i]);
    } else {
      a.name = kRawNames[i];
      a.values = record.series.values[i];
    }
    axes.push_back(std::move(a));
  }
  std::vector<analysis::Column> columns;
  for (const Axis& a : axes) columns.push_back(analysis::Column::Of(a.values));
  // All the axes go in one call at one rate, and curves come back in the order of the columns,
  // which the loop below relies on.
  const auto curves = analysis::OverlappingAllanDeviation(columns, record.rate);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    axes[i].curve = curves[i];
    axes[i].values = {};
    axes[i].terms = analysis::ReadNoiseTerms(axes[i].curve);
  }
  const std::size_t n = record.series.time_s.size();
  // An empty tau list is how too short a record shows itself; the first axis can speak for the
  // others because they all hold n samples.
  if (axes.front().curve.tau.empty()) {
    throw CommandError(kExitFailed, fmt::format("{}: {} sample{} are too few for an Allan "
                                                "deviation (it needs at least 10)",
                                                record.name, n, n == 1 ? "" : "s"));
  }

  // The summary goes where the table does not.
  std::string summary = fmt::format(
      "{}: {} samples at {} Hz (from {}), {} s; {}\n", record.name, n, Number(record.rate),
      record.rate_from, Number(static_cast<double>(n) / record.rate),
      prof ? "units from the profile " + prof->name : std::string("in counts (no sensor profile)"));
  // B is put together here rather than by TermText because it also names the tau at which it was
  // read.
  for (const Axis& a : axes) {
    const std::string b = a.terms.B.value
                              ? fmt::format("{} {} at tau {} s", Number(*a.terms.B.value), a.unit,
                                            Number(a.terms.B.tau))
                              : "-- (" + a.terms.B.why_not + ")";
    // The axis name fills a 14-character column on the N line, and empty strings fill it on the
    // next two, so the three terms line up.
    summary += fmt::format("{:<14} N {}\n{:<14} B {}\n{:<14} K {}\n", a.name,
                           TermText(a.terms.N, a.unit, "*sqrt(s)"), "", b, "",
                           TermText(a.terms.K, a.unit, "/sqrt(s)"));
  }
  // With "-" the table itself takes the standard output, and a summary mixed into it would spoil
  // it for a program reading it.
  if (o.output == "-") {
    std::fputs(summary.c_str(), stderr);
  } else {
    fmt::print("{}", summary);
  }

  if (!o.output.empty()) {
    WriteWholeFile(o.output,
                   EndsWith(o.output, ".json") ? TableJson(axes, record.rate) : TableCsv(axes));
  }
  if (!o.plot.empty()) {
    std::vector<analysis::AllanPlotCurve> plotted;
    // The plot entries hold pointers into `axes`, so `axes` must not be changed or resized until
    // the SVG has been made.
    for (const Axis& a : axes) plotted.push_back({a.name, &a.curve, a.terms});
    analysis::AllanPlotOptions po;
    po.title = fmt::format("Allan deviation of {} ({} samples at {} Hz)", record.name, n,
                           Number(record.rate));
    // One value axis: named by its unit when every curve shares one.
    po.unit = axes.front().unit;
    // Units differ when the profile converts only one of the groups, or gives the two groups
    // different units.
    for (const Axis& a : axes) {
      if (a.unit != po.unit) po.unit = "counts or units as named";
    }
    WriteWholeFile(o.plot, analysis::AllanDeviationSvg(plotted, po));
  }
  if (!o.kalibr.empty()) {
    analysis::GroupNoise gyro{prof->gyro->unit, {axes[0].terms, axes[1].terms, axes[2].terms}};
    analysis::GroupNoise accel{prof->accel->unit, {axes[3].terms, axes[4].terms, axes[5].terms}};
    // This comes last, so if the noise file cannot be made, the summary, table and plot already
    // written remain.
    try {
      WriteWholeFile(o.kalibr, analysis::ImuNoiseYaml(gyro, accel, record.rate));
    } catch (const analysis::NoiseFileError& e) {
      throw CommandError(kExitFailed, fmt::format("--kalibr {}: {}", o.kalibr, e.what()));
    }
  }
  return kExitOk;
}

namespace {

// The records' samples one after the other: poses taken in separate files make one record
// holding them all, whose still stretches are found as in a single one.
struct Joined {
  // Seven columns in the order of kRawNames. The sample times are not carried over; positions and
  // the shared rate stand in for them.
  std::array<std::vector<double>, 7> values;
  double rate = 0;
  std::string names;
};

Joined Join(const std::vector<std::string>& inputs) {
  Joined j;
  for (const std::string& input : inputs) {
    const Record r = ReadRecord(input);
    // A rate of 0 marks that no record has been joined yet. Later ones are compared with the
    // first, not with their neighbour, so small differences cannot add up over several files:
    // after one at 100 Hz, 100.5 Hz passes and 102 Hz is refused.
    if (j.rate == 0) {
      j.rate = r.rate;
    } else if (std::fabs(r.rate - j.rate) > 0.01 * j.rate) {
      throw CommandError(kExitFailed, fmt::format("{} was taken at {} Hz, {} at {} Hz: the "
                                                  "records of one calibration share a rate",
                                                  r.name, Number(r.rate), j.names, Number(j.rate)));
    }
    j.names += (j.names.empty() ? "" : ", ") + r.name;
    for (std::size_t i = 0; i < 7; ++i) {
      j.values[i].insert(j.values[i].end(), r.series.values[i].begin(), r.series.values[i].end());
    }
  }
  return j;
}

// `first` is the column of the group's X axis: 0 for the gyroscope, 3 for the accelerometer.
analysis::AxisColumns Group(const Joined& j, int first) {
  return {analysis::Column::Of(j.values[first]), analysis::Column::Of(j.values[first + 1]),
          analysis::Column::Of(j.values[first + 2])};
}

std::string Triple(const profile::Vector3& v) {
  return fmt::format("{} {} {}", Number(v[0]), Number(v[1]), Number(v[2]));
}

}  // namespace

// Updates one table group of a profile from still samples: the gyroscope's offsets from a single
// record, or with --accel the accelerometer's fit from six poses. The profile is changed in memory
// and written only at the end, so a failed estimate leaves the output file as it was.
int RunCalibrate(const CalibrateOptions& o) {
  // Without -o the profile given is updated in place.
  const std::string output = o.output.empty() ? o.profile : o.output;
  if (output.empty()) {
    throw CommandError(kExitUsage,
                       "calibrate writes a sensor profile: name it with -o FILE, or give the "
                       "profile to update with --profile FILE");
  }
  if (!o.accel && o.inputs.size() != 1) {
    throw CommandError(kExitUsage, fmt::format("the gyroscope's offsets come from one still "
                                               "record, not {}; the accelerometer's six poses "
                                               "take --accel",
                                               o.inputs.size()));
  }
  if (o.accel && o.inputs.size() > 6) {
    throw CommandError(kExitUsage,
                       fmt::format("--accel takes one record of six poses or one record a pose "
                                   "(six at most), not {}",
                                   o.inputs.size()));
  }
  // The negated comparison refuses NaN as well as zero and negative values; isfinite then refuses
  // infinity.
  if (!(o.gravity > 0) || !std::isfinite(o.gravity)) {
    throw CommandError(kExitUsage, fmt::format("--gravity {}: it must be a positive number of "
                                               "m/s^2",
                                               o.gravity));
  }
  if (!o.unit.empty() && o.unit != "m/s^2" && o.unit != "g") {
    throw CommandError(kExitUsage, fmt::format("--unit {}: use m/s^2 or g", o.unit));
  }
  if (!o.accel && o.profile.empty()) {
    throw CommandError(kExitUsage,
                       "the gyroscope's offsets go into a profile that already holds its unit and "
                       "scale (from its data sheet, or a turntable): give it with --profile FILE");
  }
  profile::Profile prof;
  if (!o.profile.empty()) {
    prof = LoadProfile(o.profile);
  } else {
    // A new profile takes its name from the output file: "out/imu7.toml" gives "imu7".
    prof.name = std::filesystem::path(output).stem().string();
  }
  const Joined joined = Join(o.inputs);
  try {
    if (!o.accel) {
      // Stillness is judged from the accelerometer's columns, and the gyroscope's are then
      // averaged over the stretches found, so a gyroscope offset cannot itself be mistaken for
      // motion.
      const auto stretches = analysis::FindStillStretches(Group(joined, 3), joined.rate);
      if (stretches.empty()) {
        // Thrown as a CalibrationError so that it leaves through the same handler as failures of
        // the analysis itself.
        throw analysis::CalibrationError(joined.names +
                                         ": no still stretch in it: the sensor moved throughout");
      }
      std::vector<analysis::SampleRange> ranges;
      for (const auto& s : stretches) ranges.push_back(s.range);
      const analysis::GyroOffsets offsets = analysis::EstimateGyroOffsets(Group(joined, 0), ranges);
      std::optional<double> temperature;
      // The temperature the offsets belong to is the mean over the same still samples, averaged in
      // counts and then converted. Without a temperature table it stays empty and is passed on as
      // such.
      if (prof.temperature) {
        temperature = profile::ToPhysical(
            *prof.temperature, analysis::MeanOver(analysis::Column::Of(joined.values[6]), ranges));
      }
      analysis::ApplyGyroOffsets(prof, offsets, temperature);
      fmt::print("gyroscope offsets (counts)   {}\n", Triple(offsets.offset));
      fmt::print("their standard errors        {}\n", Triple(offsets.standard_error));
      // The time is the still samples over the rate: 12000 samples at 100 Hz are 120 s.
      fmt::print("from {} still samples of {} ({} s)\n", offsets.samples, joined.values[0].size(),
                 Number(static_cast<double>(offsets.samples) / joined.rate));
    } else {
      // The poses are looked for in the joined samples, so one record of six poses and six records
      // of one pose are handled alike.
      const auto poses = analysis::FindSixPoses(Group(joined, 3), joined.rate);
      analysis::AccelFitOptions fit_options;
      fit_options.gravity = o.gravity;
      // --unit decides when given. Otherwise a profile whose accelerometer table is already in g
      // keeps that unit, and in the remaining cases the default of AccelFitOptions stands. The
      // gravity option is in m/s^2 whichever unit is chosen.
      if (o.unit == "g" ||
          (o.unit.empty() && prof.accel && prof.accel->unit == profile::Unit::kStandardGravity)) {
        fit_options.unit = profile::Unit::kStandardGravity;
      }
      const analysis::AccelCalibration fit = analysis::FitSixPoses(poses, fit_options);
      std::optional<double> temperature;
      if (prof.temperature) {
        const auto still = analysis::StillRanges(poses);
        temperature = profile::ToPhysical(
            *prof.temperature, analysis::MeanOver(analysis::Column::Of(joined.values[6]), still));
      }
      analysis::ApplyAccelCalibration(prof, fit, temperature);
      const std::string unit(profile::UnitName(fit.unit));
      // magnitude_error is indexed like `poses`, so each line pairs a pose's time at rest with its
      // own error.
      for (std::size_t i = 0; i < poses.size(); ++i) {
        fmt::print("pose {:<6} {:>7} s at rest, |a| - g = {} {}\n",
                   analysis::FaceName(poses[i].face),
                   Number(static_cast<double>(poses[i].samples) / joined.rate),
                   Number(fit.magnitude_error[i]), unit);
      }
      fmt::print("accelerometer scales ({}/count)  {}\n", unit, Triple(fit.scale));
      fmt::print("accelerometer offsets (counts)   {}\n", Triple(fit.offset));
      for (int r = 0; r < 3; ++r) {
        fmt::print("misalignment row {}              {}\n", r + 1, Triple(fit.misalignment[r]));
      }
      fmt::print("residual: magnitude RMS {} {}, vector RMS {} {}\n", Number(fit.magnitude_rms),
                 unit, Number(fit.vector_rms), unit);
    }
  } catch (const analysis::CalibrationError& e) {
    // The analysis knows nothing of exit codes; its failures are turned into the command's here.
    throw CommandError(kExitFailed, e.what());
  }
  // Reached only when the estimate and its report have gone through. The profile is written whole,
  // so tables loaded from --profile that this run did not touch are handed on with the new ones.
  WriteWholeFile(output, profile::WriteProfile(prof));
  fmt::print("wrote {}\n", output);
  return kExitOk;
}

}  // namespace gyrovane::cli
