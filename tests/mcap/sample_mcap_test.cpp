// The sensor's samples and events as MCAP messages: their JSON read back to the same values,
// and a whole file from the sample writer's calls, with its topics, times and metadata.
#include <gtest/gtest.h>

#include <string>

#include "mcap/imu_messages.h"
#include "mcap/sample_mcap_writer.h"
#include "tests/mcap/mcap_test_support.h"

namespace gyrovane::mcap {
namespace {

using testing::Collected;
using testing::Memory;
using testing::ReadAll;

// Times are held as whole microseconds and printed as seconds with six decimals, so 1'420 becomes
// 0.001420 and 10'000 becomes 0.010000. The exact text is checked once; the cases after it only
// need to survive formatting and parsing.
TEST(ImuMessages, SampleJsonIsTheCsvRowsFactsAndReadsBack) {
  SampleJson json;
  const ImuSample s{1, 1'420, 10'000, {3, 169, 103, 4, 261, 4087, 2502}};
  EXPECT_EQ(json.Format(s),
            R"({"sample":1,"time_s":0.001420,"arrival_s":0.010000,"GYROX":3,"GYROY":169,)"
            R"("GYROZ":103,"ACCELX":4,"ACCELY":261,"ACCELZ":4087,"TEMP":2502})");
  // The second case has the largest 64-bit sample number and the 16-bit extremes. Its time of -1
  // microsecond has zero whole seconds, so the minus sign must be kept apart from them or it would
  // read back as +1. The third has times of 3'600'000 seconds, which must not lose their last
  // microsecond.
  const ImuSample edges[] = {
      s,
      {18'446'744'073'709'551'615u, -1, -1'000'001, {-32768, 32767, 0, -1, 1, 0, 0}},
      {5, 3'600'000'000'000, 3'600'000'000'001, {}},
  };
  for (const ImuSample& e : edges) {
    EXPECT_EQ(ParseSampleJson(json.Format(e)), e) << json.Format(e);
  }
  // Key order, white space and the number of decimals are free on reading: 1.5 gives 1'500'000
  // microseconds and a bare 2 gives 2'000'000. The fields are numbered backwards here, so a parser
  // that went by position would fail.
  EXPECT_EQ(ParseSampleJson(R"({ "TEMP" : 1, "ACCELZ":2,"ACCELY":3,"ACCELX":4,"GYROZ":5,
      "GYROY":6,"GYROX":7,"arrival_s":2,"time_s":1.5,"sample":9 })"),
            (ImuSample{9, 1'500'000, 2'000'000, {7, 6, 5, 4, 3, 2, 1}}));
  // A sample is read whole or not at all: a missing field, a negative sample number, a quoted
  // number or text after the closing brace each give nullopt. 0.0000001 s is a tenth of a
  // microsecond, which the integer times cannot hold.
  for (const char* bad : {
           "",
           "{}",
           "[1]",
           R"({"sample":1})",
           R"({"sample":1,"time_s":0.0000001,"arrival_s":0,"GYROX":0,"GYROY":0,"GYROZ":0,)"
           R"("ACCELX":0,"ACCELY":0,"ACCELZ":0,"TEMP":0})",  // a seventh decimal
           R"({"sample":-1,"time_s":0,"arrival_s":0,"GYROX":0,"GYROY":0,"GYROZ":0,)"
           R"("ACCELX":0,"ACCELY":0,"ACCELZ":0,"TEMP":0})",
           R"({"sample":1,"time_s":0,"arrival_s":0,"GYROX":"0","GYROY":0,"GYROZ":0,)"
           R"("ACCELX":0,"ACCELY":0,"ACCELZ":0,"TEMP":0})",
           R"({"sample":1,"time_s":0,"arrival_s":0,"GYROX":0,"GYROY":0,"GYROZ":0,)"
           R"("ACCELX":0,"ACCELY":0,"ACCELZ":0,"TEMP":0} trailing)",
       }) {
    EXPECT_EQ(ParseSampleJson(bad), std::nullopt) << bad;
  }
}

// The gap event never sets its kind, so this also relies on Gap being the kind a new ImuEvent
// starts with.
TEST(ImuMessages, EventJsonReadsBack) {
  ImuEvent gap;
  gap.before_sample = 2005;
  gap.missing = 30;
  EXPECT_EQ(EventJson(gap), R"({"gap":{"before_sample":2005,"missing":30}})");
  ImuEvent settings;
  settings.kind = ImuEvent::Kind::Settings;
  // Gain and rate are enumeration values, not the quantities in the names: 4 is written as G8 and
  // 3 as I100. The filter is left at its default, which is written as F0.
  settings.gain = 4;
  settings.rate = 3;
  EXPECT_EQ(EventJson(settings), R"({"settings":{"gain":"G8","filter":"F0","rate":"I100"}})");
  ImuEvent odd = settings;
  odd.gain = 12;  // outside the enumeration: kept as its value
  ImuEvent error;
  error.kind = ImuEvent::Kind::Error;
  error.error = 105;
  // The quotes, backslash, tab and control byte all need escaping in a JSON string. The space
  // after \x01 ends the hex escape.
  error.words = "sensor error 5: \"quoted\"\\ and\ta\x01 control";
  for (const ImuEvent& e : {gap, settings, odd, error}) {
    EXPECT_EQ(ParseEventJson(EventJson(e)), e) << EventJson(e);
  }
  // Exactly one known kind with all its fields is accepted. Here a count is missing, the kind is
  // unknown, two kinds stand together, and a gain has a name that is not known.
  for (const char* bad : {R"({"gap":{"before_sample":1}})", R"({"noise":{}})",
                          R"({"gap":{"before_sample":1,"missing":2},"error":{}})",
                          R"({"settings":{"gain":"G9","filter":"F0","rate":"I1"}})"}) {
    EXPECT_EQ(ParseEventJson(bad), std::nullopt) << bad;
  }
}

// The calls a stream makes, with a gap, a settings change and an error on the way.
class SampleFile : public ::testing::Test {
 protected:
  static constexpr std::int64_t kUtcStart = 1'797'416'462'123'456;  // 2026-12-16T10:21:02.123456Z

  void Write(std::optional<std::int64_t> utc_start, std::size_t chunk_size = 1 << 20) {
    SampleFileMetadata meta;
    meta.serial = "SIM00001";
    meta.source = "simulated sensor, not real data";
    meta.simulated = true;
    meta.gain = 4;
    meta.rate = 0;
    meta.calibration = {{"ZERO_GYRO_X", 12}, {"ZERO_GYRO_Y", -7}};
    meta.utc_start_us = utc_start;
    meta.program_version = "9.8.7";
    meta.time_estimate = {{"max_skew_ppm", "500"}};
    // Row, Settings and Error take absolute microseconds, so the start is added to each time here.
    // Without a UTC start the base is 0 and the times are simply those since the start.
    const std::int64_t base = utc_start.value_or(0);
    WriterOptions options;
    options.chunk_size = chunk_size;
    SampleMcapWriter writer(Memory(file), options);
    writer.Begin(meta);
    for (std::uint64_t n = 1; n <= 1000; ++n) {
      // n counts the rows written and number is the sensor's own count: n = 499 is record 499, n =
      // 500 is record 530, and the last row is record 1030.
      const std::uint64_t number = n < 500 ? n : n + 30;  // 30 records lost before 530
      // Gap is given no time and must be called before the row it precedes, since it takes that
      // row's time.
      if (number == 530) writer.Gap(530, 30);
      const records::Sample s{static_cast<std::int32_t>(n), -1, 2, 3, 4, 5, 2500};
      // Records are 2000 microseconds apart, each sampled 1420 after its slot begins and arriving
      // at 10'000. Record 1 is thus sampled at 3420 and arrives at 12'000.
      writer.Row(base + static_cast<std::int64_t>(number) * 2000 + 1420,
                 base + static_cast<std::int64_t>(number) * 2000 + 10'000, number, s);
      // Row 700 is record 730, sampled at 1'461'420, so this event is stamped later than the rows
      // that follow it up to record 749. The calls are not in time order, and neither are the
      // messages.
      if (n == 700) writer.Settings(base + 1'500'000, 2, 1, 3);
      if (n == 800) writer.Error(base + 1'700'000, 11, "the sensor stopped sending");
    }
    EXPECT_TRUE(writer.Close());
  }

  std::string file;
};

TEST_F(SampleFile, HoldsEverySampleAtItsUtcTimeAndTheEventsBetween) {
  Write(kUtcStart);
  Collected got;
  const McapStreamReader reader = ReadAll(file, got);
  ASSERT_EQ(reader.state(), ReadState::Complete) << reader.problem();
  EXPECT_EQ(got.headers[0].library, "gyrovane 1.0.0");
  ASSERT_EQ(got.channels.size(), 2u);
  EXPECT_EQ(got.channels[0].topic, "/gyrovane/SIM00001/imu");
  EXPECT_EQ(got.channels[1].topic, "/gyrovane/SIM00001/events");
  ASSERT_EQ(got.schemas.size(), 2u);
  EXPECT_EQ(got.schemas[0].encoding, "jsonschema");
  EXPECT_EQ(got.schemas[0].data, kSampleSchema);
  EXPECT_EQ(got.channels[0].message_encoding, "json");

  std::vector<ImuSample> samples;
  std::vector<std::pair<std::uint64_t, ImuEvent>> events;
  for (const auto& m : got.messages) {
    EXPECT_EQ(m.log_time, m.publish_time);
    if (m.channel_id == got.channels[0].id) {
      const std::optional<ImuSample> s = ParseSampleJson(m.data);
      ASSERT_TRUE(s.has_value()) << m.data;
      // The log time is the sample time in UTC nanoseconds; the JSON's, from the start.
      EXPECT_EQ(m.log_time, static_cast<std::uint64_t>(kUtcStart + s->time_us) * 1000);
      samples.push_back(*s);
    } else {
      const std::optional<ImuEvent> e = ParseEventJson(m.data);
      ASSERT_TRUE(e.has_value()) << m.data;
      events.emplace_back(m.log_time, *e);
    }
  }
  ASSERT_EQ(samples.size(), 1000u);
  // Both times in the JSON count from the start, with the UTC base taken off again. The first
  // value is n, which tells the rows apart.
  EXPECT_EQ(samples[0], (ImuSample{1, 3420, 12'000, {1, -1, 2, 3, 4, 5, 2500}}));
  EXPECT_EQ(samples[499].number, 530u);
  ASSERT_EQ(events.size(), 3u);
  // The gap goes out just before sample 530, with its time.
  EXPECT_EQ(events[0].second.kind, ImuEvent::Kind::Gap);
  EXPECT_EQ(events[0].second.before_sample, 530u);
  EXPECT_EQ(events[0].second.missing, 30u);
  EXPECT_EQ(events[0].first, static_cast<std::uint64_t>(kUtcStart + 530 * 2000 + 1420) * 1000);
  // Samples 1 to 499 fill indexes 0 to 498, so the gap is message 499 and record 530 comes right
  // after it.
  EXPECT_EQ(got.messages[499].channel_id, got.channels[1].id);
  EXPECT_EQ(events[1].second.kind, ImuEvent::Kind::Settings);
  EXPECT_EQ(events[1].second.rate, 3);
  EXPECT_EQ(events[1].first, static_cast<std::uint64_t>(kUtcStart + 1'500'000) * 1000);
  EXPECT_EQ(events[2].second.words, "the sensor stopped sending");

  ASSERT_EQ(got.metadata.size(), 1u);
  EXPECT_EQ(got.metadata[0].name, "gyrovane");
  const StringMap& m = got.metadata[0].entries;
  // A key that is absent gives a readable mismatch in the checks below.
  const auto entry = [&](std::string_view key) -> std::string {
    for (const auto& [k, v] : m) {
      if (k == key) return v;
    }
    return "(missing)";
  };
  EXPECT_EQ(entry("sensor"), "SIM00001");
  EXPECT_EQ(entry("simulated"), "true");
  EXPECT_EQ(entry("version"), "9.8.7");
  // The metadata keeps the settings given to Begin, gain 4 and rate 0. The Settings call in
  // mid-stream, with 2, 1 and 3, shows up only as an event.
  EXPECT_EQ(entry("gain"), "G8");
  EXPECT_EQ(entry("rate"), "I500");
  EXPECT_EQ(entry("utc_start"), "2026-12-16T10:21:02.123456Z");
  EXPECT_EQ(entry("calibration.ZERO_GYRO_Y"), "-7");
  EXPECT_EQ(entry("time_estimate.max_skew_ppm"), "500");
}

TEST_F(SampleFile, WithoutAUtcStartTimesCountFrom1970) {
  Write(std::nullopt);
  Collected got;
  ASSERT_EQ(ReadAll(file, got).state(), ReadState::Complete);
  const std::optional<ImuSample> first = ParseSampleJson(got.messages[0].data);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->time_us, 3420);
  // With a base of 0 the log time is the sample time alone: 3420 microseconds are 3'420'000
  // nanoseconds.
  EXPECT_EQ(got.messages[0].log_time, 3'420'000u);
  bool unknown = false;
  for (const auto& [k, v] : got.metadata[0].entries) unknown |= k == "utc_start" && v == "unknown";
  EXPECT_TRUE(unknown);
}

TEST_F(SampleFile, CutShortKeepsTheMetadataAndTheWholeChunks) {
  // The 1000 short messages would all fit in one chunk of the default 1 MiB, and half the file
  // would then hold no whole chunk. Chunks of 16 KiB leave several before the cut.
  Write(kUtcStart, 16 * 1024);
  Collected whole;
  ReadAll(file, whole);
  Collected got;
  const McapStreamReader reader = ReadAll(std::string_view(file).substr(0, file.size() / 2), got);
  EXPECT_EQ(reader.state(), ReadState::CutShort);
  EXPECT_EQ(got.metadata.size(), 1u);
  EXPECT_EQ(got.channels.size(), 2u);
  EXPECT_GT(got.messages.size(), 100u);
  EXPECT_LT(got.messages.size(), whole.messages.size());
  // What was read must be the beginning of the whole file's messages, in the same order and with
  // none skipped.
  EXPECT_TRUE(std::equal(got.messages.begin(), got.messages.end(), whole.messages.begin()));
}

}  // namespace
}  // namespace gyrovane::mcap
