// MCAP from the command line, and `gyrovane convert` between captures, CSV, JSON lines and MCAP:
// the built binary as a user runs it, on the simulated sensor's virtual time and the golden
// captures. What the MCAP files hold is read back with the MCAP library's stream reader; the
// reader written by others reads them in tests/mcap/read_by_others.test.mjs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "mcap/imu_messages.h"
#include "mcap/mcap_reader.h"
#include "tests/cli/run_tool.h"
#include "timing/utc_time.h"

namespace gyrovane::testing {
namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What an MCAP file holds, as its stream reader reports it.
struct McapContent {
  struct Message {
    std::string topic;
    std::uint64_t log_time = 0, publish_time = 0;
    std::string data;
    bool operator==(const Message&) const = default;
  };
  mcap::ReadState state = mcap::ReadState::Reading;
  std::uint64_t chunks = 0;
  std::vector<mcap::Metadata> metadata;
  std::vector<Message> messages;

  std::string Entry(const std::string& key) const {
    for (const auto& [k, v] : metadata.at(0).entries) {
      if (k == key) return v;
    }
    return "(none)";
  }
  std::vector<Message> On(const std::string& topic_end, bool errors = true) const {
    std::vector<Message> out;
    for (const Message& m : messages) {
      if (m.topic.size() >= topic_end.size() &&
          m.topic.compare(m.topic.size() - topic_end.size(), topic_end.size(), topic_end) == 0 &&
          (errors || !Has(m.data, "{\"error\":"))) {
        out.push_back(m);
      }
    }
    return out;
  }
};

McapContent ReadMcap(const fs::path& path) {
  class Visitor final : public mcap::McapVisitor {
   public:
    explicit Visitor(McapContent& c) : c_(c) {}
    void OnChannel(const mcap::Channel& ch) override { topics_[ch.id] = ch.topic; }
    void OnMetadata(const mcap::Metadata& m) override { c_.metadata.push_back(m); }
    void OnMessage(const mcap::MessageView& m) override {
      c_.messages.push_back(
          {topics_[m.channel_id], m.log_time, m.publish_time, std::string(m.data)});
    }

   private:
    McapContent& c_;
    std::map<std::uint16_t, std::string> topics_;
  };
  McapContent content;
  Visitor visitor(content);
  mcap::McapStreamReader reader;
  EXPECT_TRUE(mcap::ReadMcapFile(path.string(), reader, visitor)) << path;
  content.state = reader.state();
  content.chunks = reader.chunks();
  return content;
}

// A CSV row's fields, as numbers: times to the microsecond, the number, the seven values.
std::vector<std::int64_t> CsvFields(const std::string& row) {
  std::vector<std::int64_t> out;
  std::istringstream in(row);
  for (std::string field; std::getline(in, field, ',');) {
    const std::size_t dot = field.find('.');
    out.push_back(dot == std::string::npos ? std::stoll(field)
                                           : std::stoll(field.substr(0, dot)) * 1'000'000 +
                                                 std::stoll(field.substr(dot + 1)));
  }
  return out;
}

class Convert : public ::testing::Test {
 protected:
  ToolResult Run(const std::vector<std::string>& args) { return RunTool(args, dir); }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
  ScratchDir dir;
};

// --- MCAP from the stream -----------------------------------------------------------------------

// Every sample of the stream's CSV is a message on the sensor's topic, at its time in UTC, its
// JSON holding the row's facts; the metadata record says what the CSV's # lines say, and more.
TEST_F(Convert, AStreamToMcapHoldsTheCsvsSamplesAtTheirUtcTimes) {
  const std::vector<std::string> stream = {"stream", "--simulate", "--virtual-time", "--rate",
                                           "I500",   "--count",    "3000",           "-q",
                                           "--gain", "G8",         "--sim-fault",    "drop@2s:30"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = stream;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  ASSERT_EQ(Run(with({"-o", Path("s.csv")})).exit_code, 0);
  ASSERT_EQ(Run(with({"-o", Path("s.mcap")})).exit_code, 0);
  // The format by option alike, and each compression.
  ASSERT_EQ(Run(with({"--format", "mcap", "-o", Path("s.bin")})).exit_code, 0);
  EXPECT_EQ(ReadFile(dir / "s.bin"), ReadFile(dir / "s.mcap"));
  for (const char* c : {"lz4", "none"}) {
    ASSERT_EQ(Run(with({"--compression", c, "-o", Path(std::string(c) + ".mcap")})).exit_code, 0);
    const McapContent other = ReadMcap(dir / (std::string(c) + ".mcap"));
    EXPECT_EQ(other.state, mcap::ReadState::Complete) << c;
    EXPECT_EQ(other.messages, ReadMcap(dir / "s.mcap").messages) << c;
  }

  const McapContent mcap = ReadMcap(dir / "s.mcap");
  ASSERT_EQ(mcap.state, mcap::ReadState::Complete);
  ASSERT_EQ(mcap.metadata.size(), 1u);
  EXPECT_EQ(mcap.Entry("sensor"), "SIM00001");
  EXPECT_EQ(mcap.Entry("gain"), "G8");
  EXPECT_EQ(mcap.Entry("rate"), "I500");
  EXPECT_EQ(mcap.Entry("simulated"), "true");
  // The virtual day, from when the stream started.
  const auto utc_start = timing::ParseUtc(mcap.Entry("utc_start"));
  ASSERT_TRUE(utc_start) << mcap.Entry("utc_start");
  EXPECT_EQ(mcap.Entry("utc_start").rfind("2000-01-01T00:00:00.", 0), 0u);
  EXPECT_EQ(mcap.Entry("time_estimate.window_us"), "30000000");
  EXPECT_EQ(mcap.Entry("calibration.ZERO_GYRO_Y"), "-7");
  // Six seconds of samples in chunks of at most a second each.
  EXPECT_GE(mcap.chunks, 6u);

  const auto rows = SampleLines(ReadFile(dir / "s.csv"));
  const auto imu = mcap.On("/gyrovane/SIM00001/imu");
  ASSERT_EQ(imu.size(), rows.size());
  ASSERT_EQ(rows.size(), 3000u);
  const auto utc_start_ns = static_cast<std::uint64_t>(*utc_start) * 1000;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto f = CsvFields(rows[i]);
    const auto s = mcap::ParseSampleJson(imu[i].data);
    ASSERT_TRUE(s) << imu[i].data;
    EXPECT_EQ(imu[i].log_time, utc_start_ns + static_cast<std::uint64_t>(f[0]) * 1000) << i;
    EXPECT_EQ(imu[i].publish_time, imu[i].log_time);
    EXPECT_EQ((std::vector<std::int64_t>{s->time_us, s->arrival_us,
                                         static_cast<std::int64_t>(s->number), s->values.gyro_x,
                                         s->values.gyro_y, s->values.gyro_z, s->values.accel_x,
                                         s->values.accel_y, s->values.accel_z, s->values.temp}),
              f)
        << rows[i];
  }
  // The settings with the first sample; the records lost as a gap just before the sample after
  // them, where the sample numbers jump.
  const auto events = mcap.On("/gyrovane/SIM00001/events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data, R"({"settings":{"gain":"G8","filter":"F0","rate":"I500"}})");
  EXPECT_EQ(events[0].log_time, imu[0].log_time);
  const auto gap = mcap::ParseEventJson(events[1].data);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->missing, 30u);
  const auto after = std::find_if(imu.begin(), imu.end(), [&](const auto& m) {
    return mcap::ParseSampleJson(m.data)->number == gap->before_sample;
  });
  ASSERT_NE(after, imu.end());
  EXPECT_EQ(events[1].log_time, after->log_time);
  EXPECT_EQ(mcap::ParseSampleJson((after - 1)->data)->number + 31, gap->before_sample);
}

// The sensor's errors go into MCAP's events, at the time they came, in the sensor's words.
TEST_F(Convert, ErrorsOfTheStreamAreEventsInMcap) {
  const ToolResult r =
      Run({"stream", "--simulate", "--virtual-time", "--rate", "I100", "--duration", "1s",
           "--sim-fault", "error@500ms:5", "-q", "-o", Path("e.mcap")});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  const McapContent mcap = ReadMcap(dir / "e.mcap");
  std::vector<McapContent::Message> errors;
  for (const auto& m : mcap.On("/events")) {
    if (Has(m.data, "\"error\"")) errors.push_back(m);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].data,
            R"x({"error":{"number":105,"words":"the sensor reported its error 5 (error 105)"}})x");
  const auto utc_start = timing::ParseUtc(mcap.Entry("utc_start"));
  ASSERT_TRUE(utc_start);
  const auto start = static_cast<std::uint64_t>(*utc_start) * 1000;
  EXPECT_GE(errors[0].log_time, start + 500'000'000);
  EXPECT_LE(errors[0].log_time, start + 600'000'000);
}

TEST_F(Convert, McapIsNeverWrittenToATerminal) {
  int controller = -1, terminal = -1;
  ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  std::string seen;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(controller, buf, sizeof buf)) > 0;) seen.append(buf, n);
  });
  // The standard output on the terminal, as the standard error is.
  const ToolResult r =
      RunTool({"-c", std::string("exec ") + GYROVANE_EXE +
                         " stream --simulate --virtual-time --count 5 --format mcap >&2"},
              dir, nullptr, "/bin/sh", terminal);
  close(terminal);
  reader.join();
  close(controller);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(Has(seen, "MCAP is binary: write it to a file")) << seen;
  EXPECT_FALSE(Has(seen, "MCAP0")) << "no bytes of the file";
}

// --- convert ------------------------------------------------------------------------------------

struct Golden {
  const char* name;
};

void PrintTo(const Golden& g, std::ostream* os) {
  *os << g.name;
}

class GoldenConversions : public Convert, public ::testing::WithParamInterface<Golden> {};

// Each golden capture converts to each format as its replay writes it; each of those converts to
// each other format and back to itself unchanged; and the CSV and JSON lines made from each
// format hold the same rows and metadata.
TEST_P(GoldenConversions, KeepEverySampleAndEveryFactOfTheMetadata) {
  const std::string name = GetParam().name;
  const fs::path golden = fs::path(GOLDEN_DIR) / (name + ".capture");
  // The capture's path is in the metadata (the source): the same name here for every run.
  fs::copy_file(golden, dir / "g.capture");
  const std::vector<std::string> formats = {"csv", "jsonl", "mcap"};
  for (const std::string& f : formats) {
    const ToolResult r = Run({"convert", Path("g.capture"), "-q", "-o", Path("g." + f)});
    EXPECT_EQ(std::to_string(r.exit_code) + "\n",
              ReadFile(fs::path(GOLDEN_DIR) / (name + ".exit")));
    EXPECT_EQ(r.err, ReadFile(fs::path(GOLDEN_DIR) / (name + ".stderr"))) << f;
    // As replay writes it, to the byte.
    Run({"replay", Path("g.capture"), "-q", "-o", Path("r." + f)});
    EXPECT_EQ(ReadFile(dir / ("g." + f)), ReadFile(dir / ("r." + f))) << f;
  }
  EXPECT_EQ(SampleLines(ReadFile(dir / "g.csv")),
            SampleLines(ReadFile(fs::path(GOLDEN_DIR) / (name + ".csv"))));

  for (const std::string& from : formats) {
    for (const std::string& via : formats) {
      if (from == via) continue;
      const std::string there = "x." + from + "." + via,
                        back = "y." + from + "." + via + "." + from;
      ToolResult r = Run({"convert", Path("g." + from), "-q", "-o", Path(there)});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      r = Run({"convert", Path(there), "-q", "-o", Path(back)});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      if (from != "mcap") {
        EXPECT_EQ(ReadFile(dir / back), ReadFile(dir / ("g." + from))) << from << " via " << via;
        continue;
      }
      // CSV and JSON lines have no place for the sensor's errors: MCAP keeps the rest.
      const McapContent original = ReadMcap(dir / "g.mcap"), again = ReadMcap(dir / back);
      EXPECT_EQ(again.state, mcap::ReadState::Complete);
      EXPECT_EQ(again.metadata.at(0).entries, original.metadata.at(0).entries) << via;
      EXPECT_EQ(again.On("/imu"), original.On("/imu")) << via;
      EXPECT_EQ(again.On("/events", false), original.On("/events", false)) << via;
    }
  }
  // Whatever the way, the same CSV and JSON lines; from MCAP with its estimator's parameters too.
  const std::string csv = ReadFile(dir / "g.csv"), jsonl = ReadFile(dir / "g.jsonl");
  EXPECT_EQ(ReadFile(dir / "x.jsonl.csv"), csv);
  EXPECT_EQ(ReadFile(dir / "x.csv.jsonl"), jsonl);
  std::string from_mcap = ReadFile(dir / "x.mcap.csv");
  const std::size_t estimate = from_mcap.find("# time_estimate: ");
  ASSERT_NE(estimate, std::string::npos);
  EXPECT_EQ(from_mcap.erase(estimate, from_mcap.find('\n', estimate) + 1 - estimate), csv);
  EXPECT_EQ(SampleLines(ReadFile(dir / "x.mcap.jsonl")), SampleLines(jsonl));
}

INSTANTIATE_TEST_SUITE_P(Captures, GoldenConversions,
                         ::testing::Values(Golden{"clean"}, Golden{"unplug"}, Golden{"silence"},
                                           Golden{"sensor-error"}, Golden{"burst"}));

// A stream's times as seconds and as UTC convert into each other through the UTC start.
TEST_F(Convert, TimesConvertBetweenSecondsAndUtc) {
  for (const char* time : {"seconds", "utc"}) {
    ASSERT_EQ(Run({"stream", "--simulate", "--virtual-time", "--count", "200", "-q", "--time", time,
                   "-o", Path(std::string(time) + ".csv")})
                  .exit_code,
              0);
  }
  ASSERT_EQ(Run({"convert", Path("utc.csv"), "-q", "-o", Path("u.mcap")}).exit_code, 0);
  ASSERT_EQ(Run({"convert", Path("u.mcap"), "-q", "-o", Path("s.csv")}).exit_code, 0);
  ASSERT_EQ(Run({"convert", Path("u.mcap"), "-q", "--time", "utc", "-o", Path("u.csv")}).exit_code,
            0);
  const auto without_estimate = [](std::string text) {
    const std::size_t at = text.find("# time_estimate: ");
    return at == std::string::npos ? text : text.erase(at, text.find('\n', at) + 1 - at);
  };
  EXPECT_EQ(without_estimate(ReadFile(dir / "s.csv")), ReadFile(dir / "seconds.csv"));
  EXPECT_EQ(without_estimate(ReadFile(dir / "u.csv")), ReadFile(dir / "utc.csv"));
}

// A recording killed before its index: every whole chunk converts, with one warning; and plot
// draws it.
TEST_F(Convert, AnMcapFileCutShortConvertsUpToItsLastWholeChunk) {
  ASSERT_EQ(Run({"stream", "--simulate", "--virtual-time", "--rate", "I500", "--count", "5000",
                 "-q", "-o", Path("s.mcap")})
                .exit_code,
            0);
  ASSERT_EQ(Run({"convert", Path("s.mcap"), "-q", "-o", Path("s.csv")}).exit_code, 0);
  const std::string whole = ReadFile(dir / "s.mcap");
  WriteFile(dir / "cut.mcap", whole.substr(0, whole.size() * 6 / 10));
  const McapContent cut = ReadMcap(dir / "cut.mcap");
  ASSERT_EQ(cut.state, mcap::ReadState::CutShort);

  ToolResult r = Run({"convert", Path("cut.mcap"), "-o", Path("cut.csv")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "cut.mcap: it ends before its index (")) << r.err;
  EXPECT_TRUE(Has(r.err, "converting what comes before it")) << r.err;
  const auto all = SampleLines(ReadFile(dir / "s.csv")),
             kept = SampleLines(ReadFile(dir / "cut.csv"));
  EXPECT_EQ(kept.size(), cut.On("/imu").size());
  EXPECT_GT(kept.size(), 1000u);
  EXPECT_LT(kept.size(), all.size());
  EXPECT_EQ(std::vector(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept.size())), kept);

  r = Run({"plot", Path("cut.mcap"), "-o", Path("cut.svg")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(ReadFile(dir / "cut.svg"), "(" + std::to_string(kept.size()) + " samples)"));
  EXPECT_TRUE(Has(r.err, "plotting what comes before it")) << r.err;
}

// plot reads through the same reader: JSON lines with their gap objects among the samples, as
// the stream writes them where records were lost, and the MCAP of the same stream.
TEST_F(Convert, PlotDrawsJsonLinesWithGapsAndMcap) {
  for (const char* f : {"jsonl", "mcap"}) {
    const std::string file = Path(std::string("s.") + f);
    ASSERT_EQ(Run({"stream", "--simulate", "--virtual-time", "--rate", "I500", "--count", "3000",
                   "-q", "--sim-fault", "drop@2s:30", "-o", file})
                  .exit_code,
              0);
    const ToolResult r = Run({"plot", file, "-o", Path("s.svg")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Has(ReadFile(dir / "s.svg"), "(3000 samples)")) << f;
  }
  EXPECT_TRUE(Has(ReadFile(dir / "s.jsonl"), "{\"gap\":"));
}

struct Refusal {
  std::vector<std::string> args;  // FILE names are made in the scratch folder
  int exit_code;
  const char* says;
};

void PrintTo(const Refusal& r, std::ostream* os) {
  for (const std::string& a : r.args) *os << a << " ";
}

class Refusals : public Convert, public ::testing::WithParamInterface<Refusal> {};

// What cannot be made from the input, or would lose what it holds, is refused in one line
// before any file is written.
TEST_P(Refusals, SayWhyInOneLineAndWriteNothing) {
  Run({"record", Path("c.capture"), "--simulate", "--virtual-time", "--count", "20", "-q", "-o",
       Path("s.csv")});
  Run({"convert", Path("s.csv"), "-q", "-o", Path("s.jsonl")});
  Run({"convert", Path("s.csv"), "-q", "-o", Path("s.mcap")});
  Run({"stream", "--simulate", "--virtual-time", "--count", "5", "-q", "--no-metadata", "-o",
       Path("bare.csv")});
  WriteFile(
      dir / "old.csv",
      "host_time_s,sample,GYROX,GYROY,GYROZ,ACCELX,ACCELY,ACCELZ,TEMP\n0.01,1,1,2,3,4,5,6,7\n");
  WriteFile(dir / "notes.txt", "time,value\n1,2\n");
  fs::copy_file(fs::path(GOLDEN_DIR) / "clean.capture", dir / "old.capture");
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args) {
    args.push_back(a.find('.') != std::string::npos && a[0] != '-' ? Path(a) : a);
  }
  const auto before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  const ToolResult r = Run(args);
  EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(Has(r.err, GetParam().says)) << r.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, Refusals,
    ::testing::Values(
        Refusal{{"convert", "s.mcap", "-o", "x.capture"},
                2,
                "s.mcap holds samples (MCAP), not the bytes the sensor sent: a capture cannot be "
                "made from it"},
        Refusal{{"convert", "s.csv", "-o", "x.capture"}, 2, "holds samples (CSV)"},
        Refusal{{"convert", "s.jsonl", "--format", "capture", "-o", "x.out"},
                2,
                "holds samples (JSON lines)"},
        Refusal{{"convert", "c.capture", "-o", "y.capture"}, 2, "is a capture already"},
        Refusal{{"convert", "s.csv", "-o", "x.txt"}, 2, "-o " /* the path */},
        Refusal{{"convert", "s.csv", "-o", "s.csv"}, 2, "is both the input and --output"},
        Refusal{{"convert", "s.csv", "-o", "x.csv", "--compression", "lz4"},
                2,
                "--compression: CSV has no chunks to compress"},
        Refusal{{"convert", "s.csv", "-o", "x.mcap", "--compression", "brotli"},
                2,
                "--compression brotli: use zstd, lz4 or none"},
        Refusal{{"convert", "s.csv", "-o", "x.mcap", "--format", "xml"},
                2,
                "--format xml: use csv, jsonl or mcap"},
        Refusal{{"convert", "old.csv", "-o", "x.mcap"},
                1,
                "written before the sample times, with the host's time alone"},
        Refusal{{"convert", "bare.csv", "-o", "x.mcap"},
                1,
                "written without its metadata (--no-metadata): MCAP needs"},
        Refusal{{"convert", "notes.txt", "-o", "x.csv"}, 1, "line 1: expected the header"},
        Refusal{{"convert", "missing.csv", "-o", "x.csv"}, 1, "cannot read"},
        Refusal{{"convert", "old.capture", "--time", "utc", "-o", "x.csv"},
                1,
                "holds no reading of the real-time clock"},
        Refusal{{"stream", "--simulate", "--virtual-time", "--count", "5", "--no-metadata", "-o",
                 "x.mcap"},
                2,
                "--no-metadata: an MCAP file always holds its metadata"},
        Refusal{{"stream", "--simulate", "--virtual-time", "--count", "5", "--compression", "lz4",
                 "-o", "x.csv"},
                2,
                "--compression: CSV and JSON lines have no chunks to compress"}));

}  // namespace
}  // namespace gyrovane::testing
