// The session and the source on the simulated sensor and the virtual clock: failures come as a
// kind and a number with words, whatever the control's message boxes said, and a stream that
// ends on its own is told once, with the error that ended it.
#include "sensor/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/records.h"
#include "sensor/failure.h"
#include "sensor/source.h"

namespace gyrovane::sensor {
namespace {

SourceSpec Simulated(std::string serial = {}, std::vector<std::string> faults = {}) {
  SourceSpec spec;
  spec.backend = link::Backend::Simulated;
  spec.virtual_time = true;
  spec.serial = std::move(serial);
  spec.faults = std::move(faults);
  return spec;
}

Failure FailureOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const Failure& f) {
    return f;
  }
  ADD_FAILURE() << "no failure";
  return Failure(FailureKind::Closed, "");
}

TEST(Source, RefusalsComeAsKinds) {
  struct Case {
    const char* what;
    SourceSpec spec;
    FailureKind kind;
    const char* words;
  };
  SourceSpec relative_library;
  relative_library.backend = link::Backend::D2xx;
  relative_library.d2xx_library = "libftd2xx.so";
  SourceSpec empty_folder;
  empty_folder.backend = link::Backend::Serial;
  empty_folder.serial_directory = "/nonexistent/gyrovane-test";
  SourceSpec faults_on_hardware = empty_folder;
  faults_on_hardware.faults = {"unplug@1s"};
  const Case cases[] = {
      {"a fault that is not one", Simulated({}, {"melt@1s"}), FailureKind::BadRequest,
       "'melt@1s' is not a simulated fault"},
      {"faults on a real backend", faults_on_hardware, FailureKind::BadRequest,
       "faults are for the simulated sensor"},
      {"a relative library", relative_library, FailureKind::BadRequest, "absolute path"},
      {"nothing to list", empty_folder, FailureKind::NotFound, "no sensor found"},
  };
  for (const Case& c : cases) {
    const Failure f = FailureOf([&] { OpenSource(c.spec); });
    EXPECT_EQ(f.kind(), c.kind) << c.what;
    EXPECT_NE(std::string(f.what()).find(c.words), std::string::npos) << c.what << ": " << f.what();
  }
  // No sensor: the backend's reason goes with it, for the host to put in its own advice.
  const Failure none = FailureOf([&] { OpenSource(empty_folder); });
  ASSERT_EQ(none.notes().size(), 1u);
  EXPECT_EQ(none.notes()[0].rfind("serial: ", 0), 0u) << none.notes()[0];
}

TEST(Session, AnOpenThatFailsSaysWhyInOneLineOfItsOwn) {
  auto source = OpenSource(Simulated("GVNOPE01"));
  Session session(*source);
  std::vector<std::string> reports;
  session.on_report = [&](const std::string& line) { reports.push_back(line); };
  const Failure f = FailureOf([&] { session.Open(); });
  EXPECT_EQ(f.kind(), FailureKind::Open);
  const std::string words = f.what();
  EXPECT_EQ(words.rfind("could not open sensor GVNOPE01", 0), 0u) << words;
  // The control's own message box says nothing the line does not.
  EXPECT_EQ(words.find("Open error of"), std::string::npos) << words;
  EXPECT_TRUE(reports.empty());
}

TEST(Session, ASensorThatNeverAnswersTimesOut) {
  auto source = OpenSource(Simulated({}, {"no-answer"}));
  Session session(*source);
  const Failure f = FailureOf([&] { session.Open(); });
  EXPECT_EQ(f.kind(), FailureKind::Timeout);
  EXPECT_EQ(f.number(), pump::kOpenTimeoutError);
}

TEST(Session, AnUnpluggedStreamEndsOnceWithItsError) {
  auto source = OpenSource(Simulated({}, {"unplug@500ms"}));
  Session session(*source);
  std::uint64_t samples = 0;
  std::vector<std::pair<std::int32_t, std::string>> lost;
  std::vector<std::string> reports;
  session.on_report = [&](const std::string& line) { reports.push_back(line); };
  session.on_lost = [&](std::int32_t number, const std::string& line) {
    lost.emplace_back(number, line);
  };
  session.lost_suffix = [&] { return " after " + std::to_string(samples) + " samples"; };
  session.host().on_data = [&] { ++samples; };
  session.Open();
  ASSERT_TRUE(session.Start());
  session.host().RunUntil([&] { return session.lost() || samples > 5'000; });
  session.Close();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, session.lost_error());
  EXPECT_NE(
      lost[0].second.find("; the stream has ended after " + std::to_string(samples) + " samples"),
      std::string::npos)
      << lost[0].second;
  EXPECT_GT(samples, 0u);
  EXPECT_EQ(session.control().phase(), Phase::Closed);
}

// A fault's time counts from the stream's start, however long the sensor stood open before it: a
// live view opens at once and starts when its user presses Start.
TEST(Session, FaultsCountFromTheStreamsStartNotTheOpen) {
  SourceSpec spec = Simulated({}, {"unplug@1s"});
  spec.faults_wait_for_stream = true;
  auto source = OpenSource(spec);
  Session session(*source);
  std::uint64_t samples = 0;
  session.host().on_data = [&] { ++samples; };
  session.Open();
  Clock& clock = session.host().clock();
  const std::int64_t open_us = clock.NowUs();
  session.host().RunUntil([&] { return clock.NowUs() - open_us >= 3'000'000; });
  ASSERT_FALSE(session.lost());
  ASSERT_TRUE(session.Start());
  const std::int64_t start_us = clock.NowUs();
  session.host().RunUntil([&] { return session.lost() || clock.NowUs() - start_us > 5'000'000; });
  ASSERT_TRUE(session.lost());
  const std::int64_t lost_after_us = clock.NowUs() - start_us;
  EXPECT_GE(lost_after_us, 1'000'000);
  EXPECT_LT(lost_after_us, 1'500'000);
  EXPECT_GE(samples, 90u);  // a second of the stream at the default 100 a second
  session.Close();
}

}  // namespace
}  // namespace gyrovane::sensor
