// Arrivals made up directly, without the control: a sensor whose records go out on a clock of
// its own, bytes on the line at 20 us each, a USB side that hands them over on a timer or in
// whole transfers, and a host that reads on a 10 ms tick with jitter, at most 4096 bytes a read,
// and sometimes stalls. Every read with each record's true sample time and schedule slot.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "control/protocol.h"
#include "control/records.h"

namespace gyrovane::timing::synthetic {

struct Event {
  enum class Kind {
    Stall,    // the host reads nothing for `arg` us
    Silence,  // the sensor sends nothing for `arg` us, its schedule running on
    Drop,     // the next `arg` records are lost on the line
    Rate,     // the output rate becomes setting `arg`, and the host starts the estimator anew
    Restart,  // the stream stops, and starts again `arg` us later at a new phase
  };
  std::int64_t at_us;
  Kind kind;
  std::int64_t arg;
};

struct Scenario {
  int interleave = 0;
  double skew_ppm = 0;
  std::int64_t usb_timer_us = 0;        // hand over on this timer; 0: each byte at once
  std::int64_t usb_transfer_bytes = 0;  // and whenever this many bytes wait; 0: never
  std::int64_t tick_late_us = 10'000;
  std::int64_t duration_us = 30'000'000;
  std::uint64_t seed = 1;
  std::vector<Event> events;
};

struct TrueRecord {
  double sampled_us;
  std::uint64_t slot;
  int segment;  // counts restarts and rate changes
};

struct Read {
  std::int64_t arrival_us;
  std::uint32_t count;
  std::uint32_t partial_bytes;
  int restart_interleave = -1;  // >= 0: the host calls Start() with this setting first
};

struct Arrivals {
  std::vector<Read> reads;
  std::vector<TrueRecord> records;  // in arrival order, one per record counted in `reads`
};

inline Arrivals MakeArrivals(const Scenario& sc) {
  constexpr std::int64_t kByteUs = 20;
  constexpr auto kRecordBytes = static_cast<std::int64_t>(records::kDataLength);
  std::mt19937_64 rng(sc.seed);
  std::vector<Event> events = sc.events;
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.at_us < b.at_us; });

  // The sensor: every record it puts on the line, in order.
  std::vector<TrueRecord> sent;
  int interleave = sc.interleave;
  auto period = [&] {
    return static_cast<double>(protocol::kRecordPeriodUs[static_cast<std::size_t>(interleave)]) /
           (1 + sc.skew_ppm * 1e-6);
  };
  const double t0 = 1'000'000 + std::uniform_real_distribution<double>(0, 10'000)(rng);
  double next = t0;
  std::uint64_t slot = 0;
  int segment = 0;
  std::int64_t drop = 0;
  double silent_until = 0;
  std::vector<std::pair<std::int64_t, int>> starts;  // host time of each Start(), its setting
  for (const Event& e : events) {
    const auto at = static_cast<double>(e.at_us) + t0;
    while (next < at) {
      if (next >= silent_until) {
        if (drop > 0) {
          --drop;
        } else {
          sent.push_back({next, slot, segment});
        }
      }
      next += period();
      ++slot;
    }
    switch (e.kind) {
      case Event::Kind::Silence:
        silent_until = at + static_cast<double>(e.arg);
        break;
      case Event::Kind::Drop:
        drop += e.arg;
        break;
      case Event::Kind::Rate:
        interleave = static_cast<int>(e.arg);
        ++segment;
        starts.emplace_back(static_cast<std::int64_t>(at), interleave);
        break;
      case Event::Kind::Restart:
        next = at + static_cast<double>(e.arg) +
               std::uniform_real_distribution<double>(0, period())(rng);
        ++segment;
        starts.emplace_back(static_cast<std::int64_t>(next) - 1000, interleave);
        break;
      case Event::Kind::Stall:
        break;
    }
  }
  const double end = t0 + static_cast<double>(sc.duration_us);
  while (next < end) {
    if (next >= silent_until) {
      if (drop > 0) {
        --drop;
      } else {
        sent.push_back({next, slot, segment});
      }
    }
    next += period();
    ++slot;
  }

  // Bytes off the line by `t`: records are sent whole, 20 us a byte.
  auto line_bytes = [&](double t) {
    const auto after =
        std::upper_bound(sent.begin(), sent.end(), t,
                         [](double v, const TrueRecord& r) { return v < r.sampled_us; });
    const auto whole = static_cast<std::int64_t>(after - sent.begin());
    if (whole == 0) return std::int64_t{0};
    const double into = t - (after - 1)->sampled_us;
    const auto last =
        std::min<std::int64_t>(kRecordBytes, static_cast<std::int64_t>(into) / kByteUs);
    return (whole - 1) * kRecordBytes + last;
  };
  // Bytes handed over to the host by `t`.
  const double timer_phase = std::uniform_real_distribution<double>(0, 16'000)(rng);
  auto delivered = [&](double t) {
    if (sc.usb_timer_us <= 0) return line_bytes(t);
    const double ticks = std::floor((t - timer_phase) / static_cast<double>(sc.usb_timer_us));
    std::int64_t n = line_bytes(timer_phase + ticks * static_cast<double>(sc.usb_timer_us));
    if (sc.usb_transfer_bytes > 0) {
      n = std::max(n, line_bytes(t) / sc.usb_transfer_bytes * sc.usb_transfer_bytes);
    }
    return n;
  };

  // The host.
  Arrivals out;
  std::uniform_int_distribution<std::int64_t> late(0, sc.tick_late_us);
  std::int64_t taken = 0;
  std::size_t start_index = 0;
  std::size_t next_event = 0;
  for (auto due = static_cast<std::int64_t>(t0); static_cast<double>(due) < end; due += 10'000) {
    while (next_event < events.size() &&
           static_cast<double>(events[next_event].at_us) + t0 <= static_cast<double>(due)) {
      const Event& e = events[next_event++];
      if (e.kind == Event::Kind::Stall) due += e.arg;
    }
    const std::int64_t t = due + late(rng);
    Read r{t, 0, 0};
    while (start_index < starts.size() && starts[start_index].first <= t) {
      r.restart_interleave = starts[start_index++].second;
    }
    const std::int64_t before = taken;
    taken += std::min<std::int64_t>(delivered(static_cast<double>(t)) - taken,
                                    static_cast<std::int64_t>(4096));
    const std::int64_t whole = taken / kRecordBytes - before / kRecordBytes;
    r.count = static_cast<std::uint32_t>(whole);
    r.partial_bytes = static_cast<std::uint32_t>(taken % kRecordBytes);
    for (std::int64_t i = before / kRecordBytes; i < taken / kRecordBytes; ++i) {
      out.records.push_back(sent[static_cast<std::size_t>(i)]);
    }
    if (r.count > 0 || taken != before || r.restart_interleave >= 0) out.reads.push_back(r);
  }
  return out;
}

}  // namespace gyrovane::timing::synthetic
