// Reads gathered into batches: none spans 40 ms or more, nothing is lost or repeated, reads that
// fit together share a batch, and one held too long is due.
#include "fleet/batch_gatherer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace gyrovane::fleet {
namespace {

using Samples = BatchGatherer::Samples;

// `reads` reads `every_us` apart, each of the samples of that long at `period_us`, the first
// sample at 1 s; a sample arrives with the read that brings it. With `jitter_us`, the reads come
// that much late and early by turns, as a host's ticks do.
std::vector<Samples> Reads(int reads, std::int64_t every_us, std::int64_t period_us,
                           std::int64_t jitter_us = 0) {
  std::vector<Samples> out;
  std::uint64_t number = 1;
  std::int64_t time = 1'000'000;
  for (int r = 1; r <= reads; ++r) {
    const std::int64_t read_at = 1'000'000 + r * every_us + (r % 2 == 0 ? jitter_us : -jitter_us);
    Samples read;
    for (; time < read_at; time += period_us) {
      read.push_back(sensor::StampedSample{number++, time, read_at, {}});
    }
    out.push_back(read);
  }
  return out;
}

std::vector<std::uint64_t> Numbers(const Samples& samples) {
  std::vector<std::uint64_t> out;
  for (const auto& s : samples) out.push_back(s.number);
  return out;
}

struct Gathered {
  std::vector<Samples> batches;
  std::vector<std::size_t> after_read;  // batches done after each read
};

Gathered Gather(BatchGatherer& g, const std::vector<Samples>& reads) {
  Gathered out;
  for (const Samples& read : reads) {
    g.Add(read, out.batches);
    out.after_read.push_back(out.batches.size());
  }
  return out;
}

TEST(FleetBatchGatherer, BatchesSpanUnder40MsAndHoldEverySampleOnceInOrder) {
  const struct {
    const char* what;
    std::int64_t every_us;
    std::int64_t period_us;
    int reads;
    int reads_per_batch;  // 0: not checked
    std::int64_t jitter_us = 0;
  } cases[] = {
      {"reads of 20 ms at the line rate: two a batch", 20'000, 580, 50, 2},
      {"reads of 20 ms, each 1.5 ms late or early: cut to fill the batches", 20'000, 580, 50, 0,
       1'500},
      {"reads of 10 ms: four a batch", 10'000, 580, 80, 4},
      {"reads of 10 ms, each 2 ms late or early", 10'000, 580, 80, 0, 2'000},
      {"reads of 13 ms: cut to fill the batches", 13'000, 1000, 60, 0},
      {"reads of 40 ms: one each", 40'000, 580, 20, 1},
      {"a host that read every 90 ms: each read cut", 90'000, 580, 10, 0},
      {"a slow sensor, one sample a read", 20'000, 20'000, 30, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Samples> reads = Reads(c.reads, c.every_us, c.period_us, c.jitter_us);
    BatchGatherer g;
    Gathered got = Gather(g, reads);
    if (!g.empty()) got.batches.push_back(g.Take());
    EXPECT_TRUE(g.empty());
    std::uint64_t next = 1;
    for (const Samples& batch : got.batches) {
      ASSERT_FALSE(batch.empty());
      EXPECT_LT(batch.back().time_us - batch.front().time_us, BatchGatherer::kSpanUs);
      for (const auto& s : batch) EXPECT_EQ(s.number, next++);
    }
    std::size_t total = 0;
    for (const Samples& read : reads) total += read.size();
    EXPECT_EQ(next - 1, total);
    // As few batches as 40 ms each allows: every message costs the same whatever its size.
    const std::int64_t span = reads.back().back().time_us - reads.front().front().time_us;
    EXPECT_LE(got.batches.size(), static_cast<std::size_t>(span / BatchGatherer::kSpanUs) + 2);
    if (c.reads_per_batch > 0) {
      // Whole batches of the reads that fit, each sent when the read after its last comes.
      for (std::size_t r = 0; r < reads.size(); ++r) {
        EXPECT_EQ(got.after_read[r], r / static_cast<std::size_t>(c.reads_per_batch))
            << "after read " << r;
      }
    }
  }
}

TEST(FleetBatchGatherer, AHeldBatchIsDueAfterItsLongestWaitAndANewStreamIsNotJoined) {
  const std::vector<Samples> reads = Reads(2, 10'000, 1000);
  BatchGatherer g;
  std::vector<Samples> done;
  g.Add(reads[0], done);
  g.Add(reads[1], done);
  ASSERT_TRUE(done.empty());  // 20 ms: held for more
  const std::int64_t first_arrival = reads[0].front().arrival_us;
  EXPECT_FALSE(g.Due(first_arrival + BatchGatherer::kHoldUs - 1));
  EXPECT_TRUE(g.Due(first_arrival + BatchGatherer::kHoldUs));
  std::vector<std::uint64_t> both = Numbers(reads[0]);
  for (std::uint64_t n : Numbers(reads[1])) both.push_back(n);
  EXPECT_EQ(Numbers(g.Take()), both);
  EXPECT_FALSE(g.Due(first_arrival + 10 * BatchGatherer::kHoldUs));

  // The sensor's stream begun again: its numbers start over and start a batch of their own.
  g.Add(reads[1], done);
  ASSERT_TRUE(done.empty());
  Samples again = reads[0];
  for (auto& s : again) s.time_us += 12'000;  // later, within 40 ms of the held
  g.Add(again, done);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(Numbers(done[0]), Numbers(reads[1]));
  EXPECT_EQ(Numbers(g.Take()), Numbers(reads[0]));
}

}  // namespace
}  // namespace gyrovane::fleet
