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
// sample at 1 s; a sample arrives with the read that brings it.
std::vector<Samples> Reads(int reads, std::int64_t every_us, std::int64_t period_us) {
  std::vector<Samples> out;
  std::uint64_t number = 1;
  std::int64_t time = 1'000'000;
  for (int r = 1; r <= reads; ++r) {
    const std::int64_t read_at = 1'000'000 + r * every_us;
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
  } cases[] = {
      {"reads of 20 ms at the line rate: two a batch", 20'000, 580, 50, 2},
      {"reads of 10 ms: four a batch", 10'000, 580, 80, 4},
      {"reads of 13 ms: three a batch", 13'000, 1000, 60, 3},
      {"reads of 40 ms: one each", 40'000, 580, 20, 1},
      {"a host that read every 90 ms: each read cut", 90'000, 580, 10, 0},
      {"a slow sensor, one sample a read", 20'000, 20'000, 30, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Samples> reads = Reads(c.reads, c.every_us, c.period_us);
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
    if (c.reads_per_batch > 0) {
      // The first read goes alone (the gap to the next is not known yet); then whole batches of
      // the reads that fit, each sent with its last read.
      EXPECT_EQ(got.after_read[0], 1u);
      for (std::size_t r = 1; r < reads.size(); ++r) {
        EXPECT_EQ(got.after_read[r], 1 + r / static_cast<std::size_t>(c.reads_per_batch))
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
  ASSERT_EQ(done.size(), 1u);
  ASSERT_FALSE(g.empty());
  const std::int64_t first_arrival = reads[1].front().arrival_us;
  EXPECT_FALSE(g.Due(first_arrival + BatchGatherer::kHoldUs - 1));
  EXPECT_TRUE(g.Due(first_arrival + BatchGatherer::kHoldUs));
  EXPECT_EQ(Numbers(g.Take()), Numbers(reads[1]));
  EXPECT_FALSE(g.Due(first_arrival + 10 * BatchGatherer::kHoldUs));

  // The sensor's stream begun again: its numbers start over and start a batch of their own.
  g.Add(reads[1], done);
  ASSERT_EQ(done.size(), 1u);
  Samples again = reads[0];
  for (auto& s : again) s.time_us += 12'000;  // later, within 40 ms of the held
  g.Add(again, done);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(Numbers(done[1]), Numbers(reads[1]));
}

}  // namespace
}  // namespace gyrovane::fleet
