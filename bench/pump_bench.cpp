// The receive pump's cost per decoded data record, its event included, measured through the
// real control on an in-memory link, next to the same measurement of the literal pump
// (literal_pump.h) on the same bytes in the same run. At the end it prints each case's ratio.
//
// Before timing anything, both pumps decode every stream once and must agree record for
// record, so the two columns always compare the same work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/literal_pump.h"
#include "bench/scripted_link.h"
#include "control/gyrovane.h"
#include "control/records.h"

namespace gyrovane::bench {
namespace {

struct Stream {
  std::string bytes;
  std::uint64_t records = 0;
};

std::string Records(std::uint64_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::int32_t> value(-32768, 32767);
  std::string out;
  out.reserve(count * records::kDataLength);
  for (std::uint64_t i = 0; i < count; ++i) {
    const records::Sample s{value(rng), value(rng), value(rng), value(rng),
                            value(rng), value(rng), value(rng)};
    const auto rec = records::EncodeData(s);
    out.append(rec.data(), rec.size());
  }
  return out;
}

Stream Clean(std::uint64_t count) {
  return {Records(count, count), count};
}

// Line noise that holds no record type character, then one data record behind it.
Stream StrayThenRecord(std::size_t stray) {
  std::mt19937_64 rng(7);
  std::string noise;
  for (char c = ' '; c <= '~'; ++c) {
    if (c != records::kDataType && c != records::kSettingsType && c != records::kErrorType) {
      noise += c;
    }
  }
  std::uniform_int_distribution<std::size_t> pick(0, noise.size() - 1);
  Stream s;
  s.bytes.reserve(stray + records::kDataLength);
  for (std::size_t i = 0; i < stray; ++i) s.bytes += noise[pick(rng)];
  s.bytes += Records(1, 99);
  s.records = 1;
  return s;
}

std::string SettingsRecord() {
  records::Settings st{};
  for (std::size_t i = 0; i < st.calibration.size(); ++i) {
    st.calibration[i] = static_cast<std::int32_t>(i * 37) - 300;
  }
  const auto rec = records::EncodeSettings(st);
  return {rec.data(), rec.size()};
}

struct Case {
  std::string name;
  Stream stream;
  std::uint32_t per_poll;  // bytes the link reports per poll; 0: everything at once
  const char* target;      // printed next to the ratio
};

// The real control, open and streaming on the scripted link.
class RealPump {
 public:
  RealPump() {
    host_.control = &ctl_;
    ctl_.Initialize();
    ctl_.InitProperties();
    link_.script.Load(settings_, 0);
    ok_ = ctl_.INSOpen(u"BENCH") == 0 && ctl_.INSStart() == VariantResult(0);
  }
  bool ok() const { return ok_; }
  void Feed(const Stream& s, std::uint32_t per_poll) {
    link_.script.Load(s.bytes, per_poll);
    while (link_.script.Remaining() > 0) ctl_.TimerTick();
  }
  records::Sample Last() const { return ctl_.LatestSample(); }
  CountingHost& host() { return host_; }

 private:
  std::string settings_ = SettingsRecord();
  CountingHost host_;
  ScriptedLink link_;
  Gyrovane ctl_{host_, link_};
  bool ok_ = false;
};

class ReferencePump {
 public:
  bool ok() const { return true; }
  void Feed(const Stream& s, std::uint32_t per_poll) {
    script_.Load(s.bytes, per_poll);
    while (script_.Remaining() > 0) pump_.Tick();
  }
  records::Sample Last() const {
    return {pump_.GYROX,  pump_.GYROY,  pump_.GYROZ, pump_.ACCELX,
            pump_.ACCELY, pump_.ACCELZ, pump_.TEMP};
  }
  CountingHost& host() { return host_; }

 private:
  CountingHost host_;
  Script script_;
  ScriptedPort port_{script_};
  LiteralPump pump_{host_, port_};
};

template <class Pump>
std::vector<records::Sample> DecodeAll(const Case& c) {
  Pump pump;
  std::vector<records::Sample> out;
  pump.host().on_data = [&] { out.push_back(pump.Last()); };
  if (pump.ok()) pump.Feed(c.stream, c.per_poll);
  return out;
}

template <class Pump>
void Measure(benchmark::State& state, const Case& c) {
  Pump pump;
  if (!pump.ok()) {
    state.SkipWithError("the control did not open on the scripted link");
    return;
  }
  for (auto _ : state) {
    const std::uint64_t before = pump.host().data_events;
    pump.Feed(c.stream, c.per_poll);
    if (pump.host().data_events - before != c.stream.records) {
      state.SkipWithError("a record was lost or decoded twice");
      break;
    }
  }
  state.counters["per_record"] = benchmark::Counter(
      static_cast<double>(c.stream.records),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Prints the usual table, keeps each run's time per record, and adds the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions, the fastest one: what the code costs when nothing else disturbs it.
      const bool min = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
      if (r.run_type == Run::RT_Aggregate && !min) continue;
      const auto it = r.counters.find("per_record");
      if (it == r.counters.end()) continue;
      const std::string& name = r.run_name.function_name;
      if (min || !per_record_.contains(name)) per_record_[name] = it->second.value;
    }
  }
  // Seconds per record, or a negative number when the run is missing (filtered or failed).
  double Of(const std::string& name) const {
    const auto it = per_record_.find(name);
    return it == per_record_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> per_record_;
};

std::string Ns(double seconds) {
  if (seconds < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ns", seconds * 1e9);
  return buf;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"clean_500B_reads", Clean(20'000), 500, ">= 20x"});
  cases.push_back({"clean_4096B_reads", Clean(20'000), 4096, ">= 20x"});
  for (const std::size_t kib : {4, 64, 256, 1024}) {
    cases.push_back({"backlog_at_once/" + std::to_string(kib) + "KiB",
                     Clean(kib * 1024 / records::kDataLength), 0, "flat"});
  }
  cases.push_back({"stray_64KiB_then_record", StrayThenRecord(64 * 1024), 0, ">= 1000x"});
  return cases;
}

}  // namespace
}  // namespace gyrovane::bench

int main(int argc, char** argv) {
  using namespace gyrovane::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::vector<Case> cases = Cases();
  for (const Case& c : cases) {
    const auto real = DecodeAll<RealPump>(c);
    const auto reference = DecodeAll<ReferencePump>(c);
    if (real.size() != c.stream.records || real != reference) {
      std::fprintf(stderr, "%s: the pumps disagree (%zu and %zu records decoded, %llu sent)\n",
                   c.name.c_str(), real.size(), reference.size(),
                   static_cast<unsigned long long>(c.stream.records));
      return 1;
    }
  }
  const auto min = [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  };
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(("pump/" + c.name).c_str(), Measure<RealPump>, c)
        ->ComputeStatistics("min", min);
    benchmark::RegisterBenchmark(("reference/" + c.name).c_str(), Measure<ReferencePump>, c)
        ->ComputeStatistics("min", min);
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nCost per decoded data record, INSDataReceived included (same run):\n");
  std::printf("%-28s %12s %14s %10s  %s\n", "case", "pump", "reference", "ratio", "target");
  for (const Case& c : cases) {
    const double p = reporter.Of("pump/" + c.name);
    const double r = reporter.Of("reference/" + c.name);
    char ratio[32] = "-";
    if (p > 0 && r > 0) std::snprintf(ratio, sizeof ratio, "%.0fx", r / p);
    std::printf("%-28s %12s %14s %10s  %s\n", c.name.c_str(), Ns(p).c_str(), Ns(r).c_str(), ratio,
                c.target);
  }
  double lo = 0, hi = 0;
  for (const Case& c : cases) {
    if (c.name.rfind("backlog_at_once/", 0) != 0) continue;
    const double p = reporter.Of("pump/" + c.name);
    if (p <= 0) continue;
    lo = lo == 0 ? p : std::min(lo, p);
    hi = std::max(hi, p);
  }
  if (lo > 0) {
    std::printf(
        "pump cost per record across backlog sizes: largest / smallest = %.2f (target: flat)\n",
        hi / lo);
  }
  return 0;
}
