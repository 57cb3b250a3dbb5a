// The pages' frame beat: which of the sensor's ticks beat, given their times, and how a waiting
// connection hears it.
#include "serve/frame_beat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace gyrovane::serve {
namespace {

// The times (us) of the ticks that beat.
std::vector<std::int64_t> Beats(int frames_per_s, const std::vector<std::int64_t>& ticks_us) {
  FrameBeat beat(frames_per_s);
  std::vector<std::int64_t> out;
  for (const std::int64_t t : ticks_us) {
    const std::uint64_t before = beat.count();
    beat.Tick(t);
    if (beat.count() != before) out.push_back(t);
  }
  return out;
}

// Ticks every `period_us` from `from_us` up to (not including) `to_us`, each `late_us[i % n]`
// after its time.
std::vector<std::int64_t> Ticks(std::int64_t from_us, std::int64_t to_us, std::int64_t period_us,
                                const std::vector<std::int64_t>& late_us = {0}) {
  std::vector<std::int64_t> out;
  std::size_t i = 0;
  for (std::int64_t t = from_us; t < to_us; t += period_us, ++i) {
    out.push_back(t + late_us[i % late_us.size()]);
  }
  return out;
}

TEST(FrameBeat, BeatsAtTheTicksThatKeepTheRate) {
  struct Case {
    std::string name;
    int frames_per_s;
    std::vector<std::int64_t> ticks;
    std::vector<std::int64_t> beats;
  };
  const std::vector<Case> cases = {
      {"every fourth tick",
       25,
       Ticks(1'000'000, 1'130'000, 10'000),
       {1'000'000, 1'040'000, 1'080'000, 1'120'000}},
      // A tick a little early for its beat still gives it, or every beat would slip a tick.
      {"ticks a little late and early",
       25,
       {1'000'300, 1'010'000, 1'020'000, 1'030'000, 1'039'900, 1'050'000, 1'079'000},
       {1'000'300, 1'039'900, 1'079'000}},
      // Not a whole number of ticks a frame: the beats alternate between two and three ticks
      // apart, forty a second all the same.
      {"forty a second on ten millisecond ticks",
       40,
       Ticks(0, 110'000, 10'000),
       {0, 30'000, 50'000, 80'000, 100'000}},
      // A late tick beats at once; the next beat keeps the schedule, without a burst.
      {"a late tick",
       25,
       {0, 10'000, 20'000, 30'000, 65'000, 70'000, 80'000, 90'000},
       {0, 65'000, 80'000}},
      // After a pause the schedule starts again from the first tick.
      {"a pause",
       25,
       {0, 40'000, 300'000, 310'000, 320'000, 330'000, 340'000},
       {0, 40'000, 300'000, 340'000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Beats(c.frames_per_s, c.ticks), c.beats) << c.name;
  }
}

TEST(FrameBeat, KeepsItsRateOnTicksOffTheirGrid) {
  // Ten seconds of 10 ms ticks, each anywhere within half a period of its place on the grid, as
  // the hosts' tick timer draws them, in a pattern that does not repeat with the beat.
  const auto beats = Beats(
      kFramesPerS,
      Ticks(0, 10'000'000, 10'000, {0, 4'900, -3'100, 1'500, -4'700, 2'100, -900, 3'600, -2'600}));
  EXPECT_NEAR(static_cast<double>(beats.size()), 10.0 * kFramesPerS, 1.0);
  // Each beat comes at the first tick from an eighth of a period before its time, and a tick
  // may come up to a period and a half after the one before.
  for (std::size_t i = 1; i < beats.size(); ++i) {
    EXPECT_GE(beats[i] - beats[i - 1], 20'000) << i;
    EXPECT_LE(beats[i] - beats[i - 1], 60'000) << i;
  }
}

TEST(FrameBeat, AWaitEndsAtABeatOrAtItsTime) {
  FrameBeat beat(25);
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(1); };
  // Nothing yet: the wait ends at its time with the count it had.
  EXPECT_EQ(beat.Wait(0, soon()), 0U);
  beat.Tick(0);
  beat.Tick(10'000);  // not due
  beat.Now();         // at once, whatever the schedule
  // A caller that missed beats returns at once, with the count now.
  EXPECT_EQ(beat.Wait(0, soon()), 2U);
  EXPECT_EQ(beat.Wait(2, soon()), 2U);

  // A connection waiting on another thread goes at the beat; its wait would last a minute.
  std::uint64_t seen = 0;
  std::thread waiter(
      [&] { seen = beat.Wait(2, std::chrono::steady_clock::now() + std::chrono::minutes(1)); });
  beat.Tick(40'000);
  waiter.join();
  EXPECT_EQ(seen, 3U);
}

}  // namespace
}  // namespace gyrovane::serve
