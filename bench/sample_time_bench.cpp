// Sample-time estimates against the true sample times, at every output rate, next to the arrival
// stamps the host writes today; then the estimator's cost per sample against the cost of
// decoding that sample's record, both measured in this run.
//
//   gyrovane_time_bench [seconds of stream per rate, default 60]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/protocol.h"
#include "control/records.h"
#include "sim/timed_stream.h"
#include "timing/sample_clock.h"

namespace {

using gyrovane::sim::RunTimedStream;
using gyrovane::sim::TimedRead;
using gyrovane::sim::TimedStreamOptions;
using gyrovane::timing::SampleClock;
using gyrovane::timing::SampleTime;

// Absolute errors in microseconds; all three stay 0 when there were no samples.
struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};

// Takes a copy because it sorts. Of 200 values it picks indexes 100, 198 and 199; with 100 values
// or fewer, p99 is the same as the maximum.
Percentiles Of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100], v.back()};
}

// Both error sets cover the same samples, so the estimate and the arrival stamp can be compared
// directly.
struct Run {
  Percentiles estimate, arrival;
  std::uint64_t gaps = 0;
};

// Errors from 5 s after the stream's start on.
Run Measure(const std::vector<TimedRead>& reads, int interleave) {
  SampleClock clock;
  std::vector<SampleTime> out;
  // The clock is told only the nominal period; the skew of the simulated sensor is left for it to
  // cope with.
  clock.Start(SampleClock::NominalPeriodUs(interleave), out);
  std::vector<double> truth, arrival;
  for (const TimedRead& r : reads) {
    // The estimator gets the arrival time, record count and leftover bytes of a read, but not the
    // true sample times, which are kept aside for the comparison.
    clock.Arrived(r.arrival_us, static_cast<std::uint32_t>(r.records.size()), r.partial_bytes, out);
    for (const auto& rec : r.records) {
      truth.push_back(static_cast<double>(rec.sampled_ns) / 1000);
      // Every record of a read gets that read's arrival time, so a read with eight records adds
      // the same stamp eight times.
      arrival.push_back(static_cast<double>(r.arrival_us));
    }
  }
  // Flush can still write to out, so it has to come before the comparison.
  clock.Flush(out);
  std::vector<double> e, a;
  // Estimates and true times are paired by index, so out must hold one entry per record in stream
  // order. The double bound stops at the shorter list.
  for (std::size_t i = 0; i < out.size() && i < truth.size(); ++i) {
    // Times are in microseconds, so 5e6 is 5 s, counted from the first true sample time rather
    // than from zero.
    if (truth[i] - truth.front() < 5e6) continue;
    e.push_back(std::abs(static_cast<double>(out[i].time_us) - truth[i]));
    a.push_back(std::abs(arrival[i] - truth[i]));
  }
  return {Of(e), Of(a), clock.gaps()};
}

// Prints one row for each of ten interleave settings and two clock skews, each from its own
// simulated stream. Only the two delay arguments and the length differ between calls.
void Table(const char* title, std::int64_t latency_us, std::int64_t tick_late_us,
           std::int64_t seconds) {
  std::printf("%s\n", title);
  std::printf("  rate  skew      estimate p50/p99/max (us)    arrival stamp p50/p99 (us)  gaps\n");
  for (int interleave = 0; interleave < 10; ++interleave) {
    for (const double ppm : {100.0, -100.0}) {
      TimedStreamOptions o;
      o.interleave = interleave;
      o.skew_ppm = ppm;
      o.usb_latency_us = latency_us;
      o.tick_late_us = tick_late_us;
      o.duration_us = seconds * 1'000'000;
      // Gives each row its own fixed seed: interleave 0 uses 1 and 2, interleave 9 uses 19 and 20.
      // The same row has the same seed in every table and run, so changes in its figures don't
      // come from the seed.
      o.seed = static_cast<std::uint64_t>(interleave * 2 + (ppm > 0 ? 1 : 2));
      const Run r = Measure(RunTimedStream(o), interleave);
      const double period = static_cast<double>(
          gyrovane::protocol::kRecordPeriodUs[static_cast<std::size_t>(interleave)]);
      std::printf("  I%-4d %+5.0f  %9.0f %9.0f %9.0f      %9.0f %9.0f        %llu\n",
                  static_cast<int>(1e6 / period), ppm, r.estimate.p50, r.estimate.p99,
                  r.estimate.max, r.arrival.p50, r.arrival.p99,
                  static_cast<unsigned long long>(r.gaps));
    }
  }
  std::printf("\n");
}

// The estimator's cost per sample, against decoding the sample's record, in the same run: on the
// USB chip's default batching, on the 1 ms latency timer the hosts set, and on a sensor whose
// clock is further off than the estimator allows, so that nearly every read comes late and the
// search for a gap runs at every check.
void Cost(std::int64_t seconds) {
  using Clock = std::chrono::steady_clock;
  // Collects a result from every timed body, so the compiler can't discard the work as unused.
  std::int64_t sink = 0;
  // Runs the body five times and returns the shortest time divided by the sample count, since
  // disturbances only make a run slower. A best run of 2,000,000 ns over 1,000,000 samples gives
  // 2.0 ns.
  const auto fastest_ns = [&](std::size_t samples, auto&& body) {
    double best = 1e300;
    for (int rep = 0; rep < 5; ++rep) {
      const auto start = Clock::now();
      body();
      const auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      best = std::min(best, ns / static_cast<double>(samples));
    }
    return best;
  };

  std::string record_bytes;
  {
    const auto rec = gyrovane::records::EncodeData({1, -2, 300, -4000, 5000, -6000, 2500});
    record_bytes.assign(rec.data(), rec.size());
  }
  constexpr std::size_t kDecodes = 1'000'000;
  const double decode = fastest_ns(kDecodes, [&] {
    for (std::size_t i = 0; i < kDecodes; ++i) {
      // Changes the first digit of the first field on each pass, so the decoding can't be done
      // once and reused. Digits 0 to 9 keep the field valid hex.
      record_bytes[1] = static_cast<char>('0' + i % 10);
      sink += gyrovane::records::DecodeData(record_bytes).gyro_x;
    }
  });
  std::printf("Cost per sample at I500 (fastest of 5), against decoding the record (%.1f ns):\n",
              decode);

  struct Case {
    const char* what;
    std::int64_t latency_us;
    double skew_ppm;
  };
  for (const Case& c :
       {Case{"16 ms latency timer, clock 100 ppm fast", 16'000, 100},
        Case{"1 ms latency timer, clock 100 ppm fast", 1'000, 100},
        Case{"1 ms latency timer, clock 3000 ppm slow (every read late)", 1'000, -3000}}) {
    TimedStreamOptions o;
    o.interleave = 0;
    o.skew_ppm = c.skew_ppm;
    o.usb_latency_us = c.latency_us;
    o.duration_us = seconds * 1'000'000;
    // The stream is simulated once, outside the timed body, so its cost stays out of the
    // estimator's figure.
    const std::vector<TimedRead> reads = RunTimedStream(o);
    std::size_t samples = 0;
    for (const TimedRead& r : reads) samples += r.records.size();
    const double estimate = fastest_ns(samples, [&] {
      // Each repetition starts with a new clock and an empty list, so all five do the same work.
      // Reserving room for every sample avoids repeated regrowth of the list during timing.
      SampleClock clock;
      std::vector<SampleTime> out;
      out.reserve(samples);
      clock.Start(SampleClock::NominalPeriodUs(0), out);
      for (const TimedRead& r : reads) {
        clock.Arrived(r.arrival_us, static_cast<std::uint32_t>(r.records.size()), r.partial_bytes,
                      out);
      }
      clock.Flush(out);
      sink += out.back().time_us;
    });
    std::printf("  %-58s estimator %7.1f ns, %6.1f times the decoding\n", c.what, estimate,
                estimate / decode);
  }
  // Makes the output depend on sink, which keeps the timed work alive; at most it prints one
  // space.
  if (sink == 42) std::printf(" ");
}

}  // namespace

int main(int argc, char** argv) {
  // The first 5 s are left out of the errors, so at least 6 s are run. Text that isn't a number
  // reads as 0 and also gives 6.
  const std::int64_t seconds = argc > 1 ? std::max(6L, std::atol(argv[1])) : 60;
  std::printf(
      "Sample times from the simulated sensor through the control, %lld s a rate, its clock "
      "100 ppm off either way (errors from 5 s on)\n\n",
      static_cast<long long>(seconds));
  Table(
      "USB latency timer 1 ms (as both backends set it for the hosts), 4 KiB transfers; the "
      "hosts' tick timer, each tick up to 1 ms late:",
      1'000, 1'000, seconds);
  Table(
      "USB latency timer 16 ms (the chip's default, which the ActiveX control leaves), 4 KiB "
      "transfers; the hosts' tick timer, each tick up to 1 ms late:",
      16'000, 1'000, seconds);
  Cost(seconds);
  return 0;
}
