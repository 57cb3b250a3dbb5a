/*
 * Turns what was read from a stream back into sessions of samples. StreamFactsOfLine picks the
 * stream-start events out of the event lines, and Assemble groups decoded batches by session id,
 * joins them with those facts, removes duplicates, applies the selection and records where samples
 * are missing. Sessions come out in ascending order of id, and those left without samples are
 * omitted.
 */
#include "fleet/pull_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "timing/sample_clock.h"

namespace gyrovane::fleet {

std::optional<StreamFacts> StreamFactsOfLine(std::string_view line) {
  // With exceptions off, text that is not JSON parses to a discarded value, which is_object() then
  // turns away.
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || j.value("class", "") != "STREAM" || j.value("event", "") != "start" ||
      !j.contains("start_utc_us") || !j.contains("session")) {
    return std::nullopt;
  }
  // A field of the wrong type throws in here, and the whole line is refused rather than returned
  // half filled.
  try {
    StreamFacts f;
    f.session = j.at("session").get<std::uint64_t>();
    f.start_utc_us = j.at("start_utc_us").get<std::int64_t>();
    f.source = j.value("source", "");
    f.simulated = j.value("simulated", false);
    if (j.contains("settings")) {
      const auto& s = j.at("settings");
      f.gain = s.value("gain", 0);
      f.filter = s.value("filter", 0);
      f.rate = s.value("rate", 0);
    }
    if (j.contains("calibration")) {
      for (const auto& pair : j.at("calibration")) {
        f.calibration.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::int32_t>());
      }
    }
    return f;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::vector<PulledSession> Assemble(std::vector<Batch> batches,
                                    const std::vector<StreamFacts>& starts,
                                    const Selection& selection) {
  std::map<std::uint64_t, PulledSession> by_session;
  for (Batch& b : batches) {
    if (selection.session && b.session != *selection.session) continue;
    PulledSession& s = by_session[b.session];
    s.facts.session = b.session;
    // Stands in for a session whose start event was not read; a matching event replaces all the
    // facts below.
    if (!s.facts_known) s.facts.start_utc_us = b.start_utc_us;
    for (const sensor::StampedSample& x : b.samples) {
      if (!selection.since_utc_us || x.time_us >= *selection.since_utc_us) s.samples.push_back(x);
    }
  }
  for (const StreamFacts& f : starts) {
    const auto it = by_session.find(f.session);
    // A start event whose session has no batch adds nothing, and of two for one session the later
    // in the list wins.
    if (it == by_session.end()) continue;
    it->second.facts = f;
    it->second.facts_known = true;
  }
  std::vector<PulledSession> out;
  std::uint64_t left = selection.count.value_or(std::numeric_limits<std::uint64_t>::max());
  const sensor::StampedSample* previous = nullptr;
  std::int32_t previous_rate = 0;
  for (auto& [id, s] : by_session) {
    // A batch stored twice (sent again under its id after the window that catches that) gives
    // its samples twice: the first copy is kept.
    std::stable_sort(s.samples.begin(), s.samples.end(),
                     [](const auto& a, const auto& b) { return a.number < b.number; });
    // std::unique compares neighbours only, so it relies on the sort above; that sort being stable
    // keeps equal numbers in the order they were read.
    s.samples.erase(std::unique(s.samples.begin(), s.samples.end(),
                                [](const auto& a, const auto& b) { return a.number == b.number; }),
                    s.samples.end());
    // The count is shared by all sessions: with 100 asked for and sessions of 60 and 70 samples,
    // the first gives 60, the second is cut to 40, and the loop ends.
    if (s.samples.size() > left) s.samples.resize(static_cast<std::size_t>(left));
    left -= s.samples.size();
    if (s.samples.empty()) continue;
    out.push_back(std::move(s));
    PulledSession& kept = out.back();
    // The seam after an earlier stream: as many samples missing as its rate would have given.
    if (previous != nullptr) {
      const sensor::StampedSample& first = kept.samples.front();
      const double period = static_cast<double>(
          timing::SampleClock::NominalPeriodUs(kept.facts_known ? kept.facts.rate : previous_rate));
      const double periods = static_cast<double>(first.time_us - previous->time_us) / period;
      // With a period of 1000 us and 10,000 us between the two samples, 10 periods passed and 9
      // samples are missing. The clamp comes before the cast because a double outside the
      // integer's range has no defined conversion; a first sample earlier than the previous one
      // gives 0, and the gap is still recorded.
      const auto missing = static_cast<std::uint32_t>(std::clamp<double>(
          std::round(periods) - 1, 0, std::numeric_limits<std::uint32_t>::max()));
      kept.gaps.push_back(sensor::Gap{first.number, missing, first.time_us});
    }
    for (std::size_t i = 1; i < kept.samples.size(); ++i) {
      const sensor::StampedSample& a = kept.samples[i - 1];
      const sensor::StampedSample& b = kept.samples[i];
      // Numbers strictly increase after the duplicates are gone. 7 followed by 10 records a gap at
      // 10 with 2 missing, stamped with the time of 10.
      if (b.number > a.number + 1) {
        kept.gaps.push_back(
            sensor::Gap{b.number, static_cast<std::uint32_t>(b.number - a.number - 1), b.time_us});
      }
    }
    // Sessions skipped as empty never get here, so the next seam is measured from the last sample
    // actually returned.
    previous = &kept.samples.back();
    previous_rate = kept.facts.rate;
    if (left == 0) break;
  }
  return out;
}

}  // namespace gyrovane::fleet
