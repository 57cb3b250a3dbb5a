// The daemon's hub on the virtual clock: what every client gets, the same on every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "control/protocol.h"
#include "daemon/protocol.h"
#include "tests/daemon/virtual_rig.h"

namespace gyrovane::daemon::testing {
namespace {

constexpr std::int32_t kI500 = 0;
constexpr std::int32_t kI250 = 1;

std::vector<std::uint64_t> Numbers(const std::vector<Json>& rows) {
  std::vector<std::uint64_t> out;
  for (const Json& r : rows) out.push_back(r[0].get<std::uint64_t>());
  return out;
}

std::vector<std::uint64_t> OneTo(std::size_t n) {
  std::vector<std::uint64_t> out(n);
  std::iota(out.begin(), out.end(), 1);
  return out;
}

TEST(Hub, GreetsEachClientWithItsVersion) {
  VirtualRig rig;
  const auto client = rig.Connect();
  const std::vector<Json> got = rig.Read(client);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["class"], "VERSION");
  EXPECT_EQ(got[0]["proto_major"], kProtoMajor);
  EXPECT_EQ(got[0]["proto_minor"], kProtoMinor);
  EXPECT_EQ(got[0]["release"], "test");
}

// Three clients watch two sensors of different clocks, one of them decimated: each gets every
// sample in order with the same numbers, times and values, and the decimated one the same rows
// for the numbers it keeps.
TEST(Hub, EveryClientGetsTheSameSamples) {
  VirtualRig rig;
  rig.Add({"SIM00001", -150, {}, {std::nullopt, std::nullopt, kI500}});
  rig.Add({"SIM00002", 150, {}, {std::nullopt, std::nullopt, kI500}});
  const auto a = rig.Connect(), b = rig.Connect(), c = rig.Connect();
  rig.Send(a, R"({"class":"WATCH"})");
  rig.Send(b, R"({"class":"WATCH","serials":["SIM00002","SIM00001"]})");
  rig.Send(c, R"({"class":"WATCH","every":10})");
  rig.Run(2000);
  const auto rows_a = RowsBySerial(rig.Read(a));
  const auto rows_b = RowsBySerial(rig.Read(b));
  const auto rows_c = RowsBySerial(rig.Read(c));
  ASSERT_EQ(rows_a.size(), 2u);
  for (const auto& [serial, rows] : rows_a) {
    SCOPED_TRACE(serial);
    EXPECT_GT(rows.size(), 900u);  // about 2 s at 500 a second, less what is held for numbering
    EXPECT_EQ(Numbers(rows), OneTo(rows.size()));
    EXPECT_EQ(rows, rows_b.at(serial));
    std::vector<Json> kept;
    for (const Json& r : rows) {
      if (r[0].get<std::uint64_t>() % 10 == 0) kept.push_back(r);
    }
    EXPECT_EQ(rows_c.at(serial), kept);
    // Times strictly increase and the arrival is never before the sample was taken.
    for (std::size_t i = 1; i < rows.size(); ++i) {
      EXPECT_GT(rows[i][1].get<double>(), rows[i - 1][1].get<double>());
      EXPECT_GE(rows[i][2].get<double>(), rows[i][1].get<double>());
    }
  }
  // The two clocks differ: the same number is taken at different times on the daemon's clock.
  const double period_1 =
      (rows_a.at("SIM00001")[800][1].get<double>() - rows_a.at("SIM00001")[0][1].get<double>()) /
      800;
  const double period_2 =
      (rows_a.at("SIM00002")[800][1].get<double>() - rows_a.at("SIM00002")[0][1].get<double>()) /
      800;
  EXPECT_GT(period_1, period_2);
}

// Batches go out as the hub is pumped, never more than 40 ms apart while samples flow.
TEST(Hub, BatchesFollowOneAnotherWithin40Ms) {
  VirtualRig rig;
  rig.Add({"SIM00001", 0, {}, {std::nullopt, std::nullopt, kI500}});
  const auto client = rig.Connect();
  rig.Send(client, R"({"class":"WATCH"})");
  rig.Run(500);
  rig.Read(client);
  double last_pump = rig.now_s();
  for (int i = 0; i < 100; ++i) {
    rig.Run(10);
    if (!OfClass(rig.Read(client), "SAMPLES").empty()) last_pump = rig.now_s();
    EXPECT_LE(rig.now_s() - last_pump, 0.040 + 1e-9) << "at " << rig.now_s();
  }
}

TEST(Hub, AWatcherHearsTheSettingsAndTheStreamUnderWay) {
  VirtualRig rig;
  rig.Add({"SIM00001", 0, {}, {4, 2, 3}});
  rig.Run(300);
  const auto client = rig.Connect();
  rig.Read(client);
  rig.Send(client, R"({"class":"WATCH","serials":["SIM00001"],"id":"w1"})");
  const std::vector<Json> got = rig.Read(client);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0]["class"], "WATCH");
  EXPECT_EQ(got[0]["id"], "w1");
  EXPECT_EQ(got[0]["watching"], Json::array({"SIM00001"}));
  EXPECT_EQ(got[1]["class"], "SETTINGS");
  EXPECT_EQ(got[1]["settings"]["gain"], "G8");
  EXPECT_EQ(got[1]["settings"]["filter"], "F2");
  EXPECT_EQ(got[1]["settings"]["rate"], "I100");
  EXPECT_EQ(got[2]["class"], "STREAM");
  EXPECT_EQ(got[2]["event"], "start");
  EXPECT_EQ(got[2]["session"], 1);
  EXPECT_TRUE(got[2]["utc"].get<std::string>().starts_with("2000-01-01T"));
}

// A watch that began before the sensor was open (named while it was still being opened, or all
// sensors with this one added since) hears its settings once they are known, before its first
// stream's start: a reader that keys its rows on the settings never meets a stream without them.
TEST(Hub, AWatcherOfASensorNotYetOpenHearsItsSettingsBeforeItsStream) {
  struct Case {
    const char* name;
    const char* watch;
    bool added_later;
  };
  for (const Case& c :
       {Case{"named while opening", R"({"class":"WATCH","serials":["SIM00001"]})", false},
        Case{"all, added later", R"({"class":"WATCH"})", true}}) {
    SCOPED_TRACE(c.name);
    VirtualRig rig;
    if (!c.added_later) rig.Add({"SIM00001", 0, {}, {4, 2, 3}});
    const auto client = rig.Connect();
    rig.Send(client, c.watch);
    rig.Read(client);
    if (c.added_later) rig.Add({"SIM00001", 0, {}, {4, 2, 3}});
    rig.Run(300);
    const std::vector<Json> got = rig.Read(client);
    std::vector<std::string> classes;
    for (const Json& j : got) {
      const std::string cls = j.value("class", "");
      if (cls != "SAMPLES" && cls != "SENSOR") classes.push_back(cls);
    }
    ASSERT_GE(classes.size(), 2u);
    EXPECT_EQ(classes[0], "SETTINGS");
    EXPECT_EQ(classes[1], "STREAM");
    const std::vector<Json> settings = OfClass(got, "SETTINGS");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0]["change"], "watch");
    EXPECT_EQ(settings[0]["settings"]["gain"], "G8");
  }
}

// A client that does not read: its outbox stops at its limit and batches for it are counted as
// missed, while the client beside it gets everything; once it reads again it hears how many it
// missed, and every sample is either received or counted.
TEST(Hub, AStalledClientMissesBatchesAndIsToldHowMany) {
  Hub::Options options;
  options.client_data_limit = 8 * 1024;
  options.client_hard_limit = 16 * 1024;
  VirtualRig rig(options);
  rig.Add({"SIM00001", 0, {}, {std::nullopt, std::nullopt, kI500}});
  const auto stalled = rig.Connect(), reader = rig.Connect();
  rig.Send(stalled, R"({"class":"WATCH"})");
  rig.Send(reader, R"({"class":"WATCH"})");
  std::vector<Json> got_reader, got_stalled;
  for (int i = 0; i < 300; ++i) {
    rig.Run(10);
    for (Json& j : rig.Read(reader)) got_reader.push_back(std::move(j));
    ASSERT_LE(rig.hub().outbox(stalled)->size(), options.client_data_limit);
  }
  EXPECT_FALSE(rig.hub().Overrun(stalled));
  // It reads again, and keeps reading.
  for (int i = 0; i < 50; ++i) {
    for (Json& j : rig.Read(stalled)) got_stalled.push_back(std::move(j));
    rig.Run(10);
    for (Json& j : rig.Read(reader)) got_reader.push_back(std::move(j));
  }
  for (Json& j : rig.Read(stalled)) got_stalled.push_back(std::move(j));

  const auto all = RowsBySerial(got_reader).at("SIM00001");
  EXPECT_EQ(Numbers(all), OneTo(all.size()));
  const auto some = RowsBySerial(got_stalled).at("SIM00001");
  std::uint64_t missed = 0;
  for (const Json& m : OfClass(got_stalled, "MISSED")) {
    EXPECT_EQ(m["serial"], "SIM00001");
    missed += m["samples"].get<std::uint64_t>();
  }
  EXPECT_GT(missed, 1000u);
  EXPECT_LT(some.size(), all.size());
  EXPECT_EQ(some.size() + missed, all.size());
  // What it got, it got whole, in order and as the other client did.
  for (const Json& r : some) EXPECT_EQ(r, all.at(r[0].get<std::size_t>() - 1));
  EXPECT_EQ(some.back(), all.back());
}

// A client that lets even answers pile up is let go; the others do not notice.
TEST(Hub, AClientThatFloodsRequestsWithoutReadingIsLetGo) {
  Hub::Options options;
  options.client_data_limit = 4 * 1024;
  options.client_hard_limit = 8 * 1024;
  VirtualRig rig(options);
  rig.Add({"SIM00001", 0, {}, {}});
  const auto flood = rig.Connect();
  for (int i = 0; i < 200; ++i) rig.Send(flood, R"({"class":"DEVICES"})");
  EXPECT_TRUE(rig.hub().Overrun(flood));
  EXPECT_LE(rig.hub().outbox(flood)->size(), options.client_hard_limit);
}

// SET reads a setting as the command line does: its name, the figure in its name (a number or
// a string), or the protocol's code only when asked for as "code:N".
TEST(Protocol, SetReadsSettingsAsTheCommandLineDoes) {
  struct Case {
    std::string gain;  // the member as JSON
    std::optional<std::int32_t> value;
  };
  const std::vector<Case> cases = {
      {R"("G8")", 4}, {R"("g8")", 4},      {"8", 4},   {R"("8")", 4},
      {"4", 2},       {R"("code:4")", 4},  {"1", 0},   {R"("code:7")", 7},
      {"3", {}},      {R"("code:8")", {}}, {"-8", {}}, {"8.0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    const ParsedRequest parsed = ParseRequest(R"({"class":"SET","gain":)" + c.gain + "}");
    if (!c.value) {
      EXPECT_FALSE(parsed.request);
      EXPECT_NE(parsed.error.find("not a setting"), std::string::npos) << parsed.error;
      continue;
    }
    ASSERT_TRUE(parsed.request) << parsed.error;
    EXPECT_EQ(std::get<SetRequest>(*parsed.request).gain, c.value);
  }
  const ParsedRequest rate = ParseRequest(R"({"class":"SET","rate":100,"filter":"F2"})");
  ASSERT_TRUE(rate.request) << rate.error;
  EXPECT_EQ(std::get<SetRequest>(*rate.request).rate, 3);  // I100
  EXPECT_EQ(std::get<SetRequest>(*rate.request).filter, 2);
}

TEST(Hub, ASettingsChangeReachesEveryWatcherAndTheStreamGoesOn) {
  VirtualRig rig;
  rig.Add({"SIM00001", 0, {}, {std::nullopt, std::nullopt, kI500}});
  rig.Add({"SIM00002", 0, {}, {std::nullopt, std::nullopt, kI500}});
  const auto w1 = rig.Connect(), w2 = rig.Connect(), other = rig.Connect(), asker = rig.Connect();
  rig.Send(w1, R"({"class":"WATCH"})");
  rig.Send(w2, R"({"class":"WATCH","serials":["SIM00001"]})");
  rig.Send(other, R"({"class":"WATCH","serials":["SIM00002"]})");
  rig.Run(300);
  for (auto c : {w1, w2, other, asker}) rig.Read(c);

  rig.Send(asker, R"({"class":"SET","serial":"SIM00001","rate":"I250","gain":16,"id":42})");
  rig.Run(300);
  for (auto c : {w1, w2}) {
    const auto settings = OfClass(rig.Read(c), "SETTINGS");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0]["serial"], "SIM00001");
    EXPECT_EQ(settings[0]["change"], "settings");
    EXPECT_EQ(settings[0]["settings"]["rate"], "I250");
    EXPECT_EQ(settings[0]["settings"]["gain"], "G16");
    EXPECT_FALSE(settings[0].contains("id"));
  }
  EXPECT_TRUE(OfClass(rig.Read(other), "SETTINGS").empty());
  const auto answer = rig.Read(asker);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["class"], "SETTINGS");
  EXPECT_EQ(answer[0]["id"], 42);

  // The stream went on: the same session, numbers without a break, now 250 a second.
  rig.Send(w1, R"({"class":"DEVICES"})");
  rig.Run(1000);
  const auto got = rig.Read(w1);
  EXPECT_TRUE(OfClass(got, "STREAM").empty());
  for (const Json& s : OfClass(got, "SAMPLES")) EXPECT_EQ(s["session"], 1);
  const auto devices = OfClass(got, "DEVICES");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["devices"][0]["settings"]["rate"], "I250");
  EXPECT_EQ(devices[0]["devices"][0]["state"], "streaming");
  const auto rows = RowsBySerial(got).at("SIM00001");
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0].get<std::uint64_t>(), rows[i - 1][0].get<std::uint64_t>() + 1);
  }
  ASSERT_GT(rows.size(), 201u);
  const double span = rows.back()[1].get<double>() - rows[rows.size() - 201][1].get<double>();
  EXPECT_NEAR(span, 0.8, 0.01);  // 200 periods of 4 ms
}

TEST(Hub, ACommandTheSensorRefusesIsAnsweredToItsClientAlone) {
  VirtualRig rig;
  rig.Add({"SIM00001", 0, {}, {}});
  const auto watcher = rig.Connect(), asker = rig.Connect();
  rig.Send(watcher, R"({"class":"WATCH"})");
  rig.Run(100);
  rig.Read(watcher);
  rig.Read(asker);
  rig.Send(asker, R"({"class":"PARAMS","text":"P1*2*","id":"p"})");
  rig.Run(500);
  const auto answer = OfClass(rig.Read(asker), "ERROR");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["request"], "PARAMS");
  EXPECT_EQ(answer[0]["id"], "p");
  EXPECT_NE(answer[0]["message"].get<std::string>().find("parameters not sent"), std::string::npos);
  EXPECT_TRUE(OfClass(rig.Read(watcher), "SETTINGS").empty());
}

// Parameters need the stream stopped: it starts again as a new session, and watchers hear both.
TEST(Hub, ParametersStartANewSession) {
  VirtualRig rig;
  rig.Add({"SIM00001", 0, {}, {}});
  const auto watcher = rig.Connect();
  rig.Send(watcher, R"({"class":"WATCH"})");
  rig.Run(300);
  rig.Read(watcher);
  rig.Send(watcher, R"({"class":"PARAMS","text":"Z"})");
  rig.Run(500);
  const auto got = rig.Read(watcher);
  const auto streams = OfClass(got, "STREAM");
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]["event"], "end");
  EXPECT_EQ(streams[0]["reason"], "restarted");
  EXPECT_EQ(streams[0]["session"], 1);
  EXPECT_EQ(streams[1]["event"], "start");
  EXPECT_EQ(streams[1]["session"], 2);
  const auto settings = OfClass(got, "SETTINGS");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0]["change"], "parameters");
  EXPECT_EQ(settings[0]["parameters"], "Z");
  const auto batches = OfClass(got, "SAMPLES");
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches.back()["session"], 2);
  // The new stream numbers from 1 again, behind a gap that names the restart.
  const auto gaps = OfClass(got, "GAP");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0]["restart"], true);
  EXPECT_EQ(gaps[0]["session"], 2);
  EXPECT_EQ(gaps[0]["before"], 1);
  EXPECT_EQ(gaps[0]["previous"]["session"], 1);
  const auto first_of_2 =
      std::find_if(batches.begin(), batches.end(), [](const Json& b) { return b["session"] == 2; });
  ASSERT_NE(first_of_2, batches.end());
  EXPECT_EQ((*first_of_2)["first"], 1);
  EXPECT_EQ(gaps[0]["time"], (*first_of_2)["rows"][0][1]);
}

TEST(Hub, ASensorLostEndsItsStreamWithWordsAndStaysListed) {
  VirtualRig rig;
  rig.Add({"SIM00001", 0, {"unplug@500ms"}, {}});
  rig.Add({"SIM00002", 0, {}, {}});
  const auto watcher = rig.Connect();
  rig.Send(watcher, R"({"class":"WATCH"})");
  rig.Run(2000);
  rig.Send(watcher, R"({"class":"DEVICES"})");
  const auto got = rig.Read(watcher);
  const auto ends = OfClass(got, "STREAM");
  ASSERT_EQ(ends.size(), 3u);  // both starts, one end
  EXPECT_EQ(ends[2]["serial"], "SIM00001");
  EXPECT_EQ(ends[2]["event"], "end");
  EXPECT_EQ(ends[2]["reason"], "lost");
  const auto sensor = OfClass(got, "SENSOR");
  ASSERT_GE(sensor.size(), 1u);
  EXPECT_EQ(sensor[0]["event"], "lost");
  EXPECT_NE(sensor[0]["message"].get<std::string>().find("error"), std::string::npos);
  const auto devices = OfClass(got, "DEVICES").at(0)["devices"];
  EXPECT_EQ(devices[0]["state"], "lost");
  EXPECT_EQ(devices[1]["state"], "streaming");
  // The other sensor's samples went on.
  const auto rows = RowsBySerial(got).at("SIM00002");
  EXPECT_EQ(Numbers(rows), OneTo(rows.size()));
  EXPECT_GT(rows.size(), 150u);
}

TEST(Hub, UnwatchingStopsTheSamples) {
  VirtualRig rig;
  rig.Add({"SIM00001", 0, {}, {}});
  rig.Add({"SIM00002", 0, {}, {}});
  const auto client = rig.Connect();
  rig.Send(client, R"({"class":"WATCH"})");
  rig.Run(300);
  rig.Send(client, R"({"class":"WATCH","enable":false,"serials":["SIM00001"]})");
  const auto answer = OfClass(rig.Read(client), "WATCH");
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[1]["watching"], Json::array({"SIM00002"}));
  rig.Run(300);
  auto rows = RowsBySerial(rig.Read(client));
  EXPECT_EQ(rows.count("SIM00001"), 0u);
  EXPECT_EQ(rows.count("SIM00002"), 1u);
  rig.Send(client, R"({"class":"WATCH","enable":false})");
  rig.Run(300);
  rows = RowsBySerial(rig.Read(client));
  EXPECT_TRUE(rows.empty());
}

// Every fault in a request is answered with one ERROR that says what is wrong, and the client
// is served as before.
TEST(Hub, AMalformedRequestIsAnsweredAndTheConnectionStays) {
  struct Case {
    const char* name;
    std::string line;
    const char* says;  // a piece of the message
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"class\":\"WATCH\"", "not JSON"},
      {"bare word", "hello", "not JSON"},
      {"an array", "[1,2]", "a JSON object, not an array"},
      {"no class", R"({"serials":[]})", "needs a class"},
      {"class a number", R"({"class":3})", "class must be a string"},
      {"unknown class", R"({"class":"POLL"})", "unknown class \"POLL\""},
      {"unknown member", R"({"class":"WATCH","device":"x"})", "takes no member \"device\""},
      {"enable a string", R"({"class":"WATCH","enable":"yes"})", "enable must be true or false"},
      {"serials a string", R"({"class":"WATCH","serials":"SIM00001"})", "array of strings"},
      {"serial a number", R"({"class":"WATCH","serials":[7]})", "must be a string, not a number"},
      {"serial with a slash", R"({"class":"WATCH","serials":["a/b"]})", "WATCH serials"},
      {"unknown serial", R"({"class":"WATCH","serials":["NOPE1234"]})", "not a sensor"},
      {"every zero", R"({"class":"WATCH","every":0})", "every must be a whole number"},
      {"every a fraction", R"({"class":"WATCH","every":2.5})", "every must be a whole number"},
      {"mode unknown", R"({"class":"WATCH","mode":"bytes"})", "\"samples\" or \"raw\""},
      {"raw decimated", R"({"class":"WATCH","mode":"raw","every":2})", "every is for samples"},
      {"RESTART unknown member", R"({"class":"RESTART","gain":"G8"})", "takes no member"},
      {"SET with nothing", R"({"class":"SET"})", "at least one of gain"},
      {"SET gain not a gain", R"({"class":"SET","gain":"G3"})", "gain: \"G3\" is not a setting"},
      {"SET rate not a figure", R"({"class":"SET","rate":12})", "rate: 12 is not a setting"},
      {"SET gain a code unasked", R"({"class":"SET","gain":6})", "gain: 6 is not a setting"},
      {"SET filter a list", R"({"class":"SET","filter":[1]})", "a name or a number"},
      {"PARAMS without text", R"({"class":"PARAMS"})", "needs text"},
      {"PARAMS text a number", R"({"class":"PARAMS","text":5})", "text must be a string"},
      {"id an object", R"({"class":"VERSION","id":{}})", "id must be a string or a number"},
      {"too long", "{\"class\":\"VERSION\",\"pad\":\"" + std::string(5000, 'x') + "\"}",
       "longer than 4096 bytes"},
      {"not UTF-8", "{\"class\":\"\xff\xfe\"}", "not JSON"},
      {"deeply nested", std::string(2000, '[') + std::string(2000, ']'), "not an array"},
  };
  VirtualRig rig;
  rig.Add({"SIM00001", 0, {}, {}});
  const auto client = rig.Connect();
  rig.Read(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.Send(client, c.line);
    const auto got = rig.Read(client);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["class"], "ERROR");
    EXPECT_NE(got[0]["message"].get<std::string>().find(c.says), std::string::npos)
        << got[0].dump();
    rig.Send(client, R"({"class":"VERSION","id":1})");
    const auto again = rig.Read(client);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["class"], "VERSION");
  }
}

// A request may come in pieces; a line too long is skipped up to its end, however it comes.
TEST(Hub, RequestsAreReadByLineWhateverPiecesTheyComeIn) {
  VirtualRig rig;
  const auto client = rig.Connect();
  rig.Read(client);
  Hub& hub = rig.hub();
  hub.Received(client, "{\"class\":");
  hub.Received(client, "\"DEVICES\",\"id\":\"a\"}\r\n\n   \n{\"class\":\"VER");
  EXPECT_EQ(rig.Read(client).size(), 1u);
  hub.Received(client, "SION\"}\n");
  EXPECT_EQ(rig.Read(client).at(0)["class"], "VERSION");
  // An oversized line in pieces: one error, then the rest of it is ignored up to its newline.
  for (int i = 0; i < 10; ++i) hub.Received(client, std::string(1000, '{'));
  hub.Received(client, "}}}\n{\"class\":\"VERSION\"}\n");
  const auto got = rig.Read(client);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["class"], "ERROR");
  EXPECT_EQ(got[1]["class"], "VERSION");
}

TEST(Hub, ACommandNeedsItsSensorNamedWhenThereAreSeveral) {
  VirtualRig rig;
  rig.Add({"SIM00001", 0, {}, {}});
  rig.Add({"SIM00002", 0, {}, {}});
  const auto client = rig.Connect();
  rig.Read(client);
  rig.Send(client, R"({"class":"SET","gain":"G2"})");
  auto got = rig.Read(client);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["kind"], "ambiguous");
  rig.Send(client, R"({"class":"SET","serial":"SIM00009","gain":"G2"})");
  got = rig.Read(client);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["kind"], "not_found");
}

// With a sensor profile, each row a watcher gets has its physical values beside it, decimated
// or not, and DEVICES names the profile and the units; a sensor without one sends counts alone
// and is listed as counts.
TEST(Hub, AProfileSendsPhysicalValuesBesideTheCounts) {
  // A misalignment that mixes x into y, so a value taken from the wrong axis shows.
  auto bench = std::make_shared<const profile::Profile>(profile::ParseProfile(
      "name = \"bench\"\n"
      "[gyro]\nunit = \"deg/s\"\nscale = [0.5, 0.25, 2]\noffset = [100, -50, 7]\n"
      "misalignment = [[1, 0, 0], [0.5, 1, 0], [0, 0, 1]]\n"
      "[temperature]\nunit = \"K\"\nscale = 0.01\noffset = -27315\n",
      "bench.toml"));
  VirtualRig rig;
  RigSensor converted{"SIM00001", 0, {}, {std::nullopt, std::nullopt, kI500}};
  converted.profile = bench;
  rig.Add(converted);
  rig.Add({"SIM00002", 0, {}, {std::nullopt, std::nullopt, kI500}});
  rig.Pump();
  for (const std::uint32_t every : {1u, 7u}) {
    SCOPED_TRACE(every);
    const auto client = rig.Connect();
    rig.Send(client, R"({"class":"WATCH","every":)" + std::to_string(every) + "}");
    rig.Run(500);
    std::size_t rows = 0;
    for (const Json& batch : OfClass(rig.Read(client), "SAMPLES")) {
      if (batch["serial"] == "SIM00002") {
        EXPECT_FALSE(batch.contains("physical")) << batch;
        continue;
      }
      ASSERT_TRUE(batch.contains("physical")) << batch;
      ASSERT_EQ(batch["physical"].size(), batch["rows"].size());
      for (std::size_t i = 0; i < batch["rows"].size(); ++i) {
        const Json& row = batch["rows"][i];
        const Json& phys = batch["physical"][i];
        EXPECT_EQ(row[0].get<std::uint64_t>() % every, 0u);
        ASSERT_EQ(phys.size(), 4u) << phys;
        const double ux = 0.5 * (row[3].get<double>() - 100);
        const double uy = 0.25 * (row[4].get<double>() + 50);
        EXPECT_DOUBLE_EQ(phys[0].get<double>(), ux);
        EXPECT_DOUBLE_EQ(phys[1].get<double>(), 0.5 * ux + uy);
        EXPECT_DOUBLE_EQ(phys[2].get<double>(), 2 * (row[5].get<double>() - 7));
        EXPECT_NEAR(phys[3].get<double>(), 0.01 * (row[9].get<double>() + 27315), 1e-9);
        ++rows;
      }
    }
    EXPECT_GT(rows, 200u / every);
  }

  const auto client = rig.Connect();
  rig.Send(client, R"({"class":"DEVICES"})");
  const std::vector<Json> listed = OfClass(rig.Read(client), "DEVICES");
  ASSERT_EQ(listed.size(), 1u);
  const Json& devices = listed[0]["devices"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]["profile"]["name"], "bench");
  EXPECT_EQ(devices[0]["profile"]["columns"],
            (Json{"gyrox_deg_s", "gyroy_deg_s", "gyroz_deg_s", "temp_k"}));
  EXPECT_EQ(devices[0]["profile"]["units"], (Json{"deg/s", "deg/s", "deg/s", "K"}));
  EXPECT_EQ(devices[0]["units"],
            "GYROX..TEMP are counts; the sensor profile bench: gyrox_deg_s..gyroz_deg_s in "
            "deg/s, temp_k in K");
  EXPECT_TRUE(devices[1]["profile"].is_null());
  EXPECT_EQ(devices[1]["units"],
            "GYROX..TEMP are counts, as the sensor sends them (no sensor profile)");
}

}  // namespace
}  // namespace gyrovane::daemon::testing
