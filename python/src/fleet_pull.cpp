/*
 * Fetches one sensor's samples from NATS JetStream and joins the sessions, in the order they come
 * back, into one run of rows in the caller's sink. Gaps are re-indexed to the joined rows. Without
 * GYROVANE_HAVE_LIBNATS the same two functions still link, but CanPull returns false and Pull
 * throws.
 */
#include "python/src/fleet_pull.h"

#include <stdexcept>

#ifdef GYROVANE_HAVE_LIBNATS
#include "fleet/pull_reader.h"
#endif

namespace gyrovane::python {

#ifdef GYROVANE_HAVE_LIBNATS

bool CanPull() {
  return true;
}

PulledSamples Pull(const PullRequest& request, RowSink& sink) {
  fleet::PullOptions o;
  o.servers = request.servers;
  o.credentials = request.credentials;
  o.serial = request.serial;
  o.prefix = request.prefix;
  o.selection.since_utc_us = request.since_utc_us;
  o.selection.session = request.session;
  o.selection.count = request.count;
  fleet::PullResult pulled;
  try {
    pulled = fleet::Pull(o);
  } catch (const fleet::PullError& e) {
    throw std::runtime_error(e.what());
  }
  // Must come before front() below, which needs at least one session.
  if (pulled.sessions.empty()) {
    throw std::runtime_error(
        "no samples of " + request.serial + " in the stream" +
        (request.since_utc_us || request.session ? " that match since or session" : ""));
  }
  PulledSamples out;
  // The settings and the time origin come from the first session alone, even when several are
  // joined.
  const fleet::PulledSession& first = pulled.sessions.front();
  out.serial = request.serial;
  out.simulated = first.facts.simulated;
  out.source = first.facts.source;
  out.utc_start_us = first.facts.start_utc_us;
  out.gain = first.facts.gain;
  out.filter = first.facts.filter;
  out.rate = first.facts.rate;
  std::size_t total = 0;
  for (const fleet::PulledSession& s : pulled.sessions) total += s.samples.size();
  // Reserved once for the full total, so `rows` stays valid throughout the copy.
  SampleRow* rows = sink.Reserve(total);
  std::size_t n = 0;
  // As `gyrovane pull` writes them: times in seconds from the first stream's start.
  const auto seconds = [&](std::int64_t utc_us) {
    return static_cast<double>(utc_us - out.utc_start_us) / 1e6;
  };
  for (const fleet::PulledSession& s : pulled.sessions) {
    out.sessions.push_back(s.facts.session);
    auto gap = s.gaps.begin();
    for (const sensor::StampedSample& x : s.samples) {
      // One forward pass: gaps must be in sample order. `n` counts across sessions, so after a
      // 100-row session, a gap before the next one's third sample gets index 102.
      if (gap != s.gaps.end() && gap->before == x.number) {
        out.gaps.push_back({n, x.number, gap->missing});
        ++gap;
      }
      // RowOf is given the arrival time; time_s is then replaced with the sample's own time.
      SampleRow row = RowOf(x.number, seconds(x.arrival_us), x.values);
      row.time_s = seconds(x.time_us);
      rows[n++] = row;
    }
  }
  out.count = n;
  return out;
}

#else

bool CanPull() {
  return false;
}

PulledSamples Pull(const PullRequest&, RowSink&) {
  throw std::runtime_error(
      "this gyrovane extension was built without libnats (Debian: libnats-dev), so it cannot "
      "pull from NATS JetStream: install libnats-dev and build the package again");
}

#endif

}  // namespace gyrovane::python
