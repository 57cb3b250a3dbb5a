// The vendor-library backend through its real run-time binding: the test library is loaded by
// dlopen from an absolute path and called through the typed table, with the control on top.
#include "link/d2xx_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>

#include "control/gyrovane.h"
#include "control/records.h"
#include "sensor/backends.h"
#include "tests/link/fake_d2xx_handle.h"
#include "tests/link/pty_sensor.h"
#include "tests/link/real_time_host.h"

namespace gyrovane::testing {
namespace {

using link::D2xxLink;
namespace status = link::status;
using namespace std::chrono_literals;

const std::string kFake = GYROVANE_FAKE_D2XX_PATH;
const std::string kLacking = GYROVANE_FAKE_D2XX_LACKING_PATH;
const std::string kMinimal = GYROVANE_FAKE_D2XX_MINIMAL_PATH;

// The line set-up of an open, as the control makes it.
void SetUpLine(link::Port& p) {
  EXPECT_EQ(p.Purge(), status::kOk);
  EXPECT_EQ(p.SetBaudRate(500'000), status::kOk);
  EXPECT_EQ(p.SetFraming({8, link::StopBits::One, link::Parity::None}), status::kOk);
  EXPECT_EQ(p.SetFlowControl(link::FlowControl::RtsCts), status::kOk);
  EXPECT_EQ(p.SetTimeouts(10s, 0ms), status::kOk);
  EXPECT_EQ(p.SetRts(), status::kOk);
}

TEST(D2xxLink, OpensReadsAndClosesThroughTheLoadedLibrary) {
  FakeD2xx fake(kFake);
  D2xxLink l{std::filesystem::path(kFake)};
  EXPECT_FALSE(l.loaded());  // bound at first use, not before
  std::unique_ptr<link::Port> h;
  ASSERT_EQ(l.Open("GV000001", &h), status::kOk) << l.LastError();
  EXPECT_TRUE(l.loaded());
  EXPECT_EQ(fake.Query("open"), 1);
  SetUpLine(*h);

  std::uint32_t written = 0;
  ASSERT_EQ(h->Write("T", &written), status::kOk);
  EXPECT_EQ(written, 1u);
  std::uint32_t queued = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (queued < records::kSettingsLength && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(h->BytesQueued(&queued), status::kOk);
    std::this_thread::sleep_for(1ms);
  }
  std::array<char, records::kSettingsLength> rec{};
  std::uint32_t got = 0;
  ASSERT_EQ(h->Read({rec.data(), records::kSettingsLength}, &got), status::kOk);
  ASSERT_EQ(got, records::kSettingsLength);
  const records::Settings s = records::DecodeSettings({rec.data(), rec.size()});
  EXPECT_EQ(s.calibration[0], 12);  // the simulated sensor's ZERO_GYRO_X
  EXPECT_EQ(s.calibration[6], 16384);

  EXPECT_EQ(h->Close(), status::kOk);
  EXPECT_EQ(fake.Query("open"), 0);
  // A closed handle never reaches the library again.
  EXPECT_EQ(h->BytesQueued(&queued), status::kInvalidHandle);
  EXPECT_EQ(h->Close(), status::kInvalidHandle);
  EXPECT_EQ(h->Read({rec.data(), 1}, &got), status::kInvalidHandle);
  EXPECT_EQ(fake.Query("stale-handle-calls"), 0);
}

TEST(D2xxLink, PassesTheLibrarysStatusThrough) {
  FakeD2xx fake(kFake);
  D2xxLink l{std::filesystem::path(kFake)};
  std::unique_ptr<link::Port> h;
  fake.Control("fail OpenEx 3");
  EXPECT_EQ(l.Open("GV000001", &h), status::kDeviceNotOpened);
  EXPECT_EQ(l.LastError(),
            "could not open the device with serial number GV000001: device not opened");
  EXPECT_EQ(l.Open("GV000009", &h), status::kDeviceNotFound);
  ASSERT_EQ(l.Open("GV000001", &h), status::kOk);
  EXPECT_EQ(l.LastError(), "");
  fake.Control("fail SetDivisor 7");
  EXPECT_EQ(h->SetBaudRate(500'000), status::kInvalidBaudRate);
  fake.Control("unplug");
  std::uint32_t queued = 0;
  EXPECT_EQ(h->BytesQueued(&queued), status::kIoError);
  EXPECT_EQ(h->Close(), status::kOk);
}

TEST(D2xxLink, ListsTheLibrarysDevices) {
  FakeD2xx fake(kFake);
  D2xxLink l{std::filesystem::path(kFake)};
  using link::Backend;
  using link::DeviceInfo;
  EXPECT_EQ(l.ListDevices(),
            (std::vector<DeviceInfo>{
                {"GV000001", "Gyrovane Sensor", Backend::D2xx, false, "", "0403:6001"},
                {"GV000002", "Gyrovane Sensor", Backend::D2xx, false, "", "0403:6001"},
            }));
  std::unique_ptr<link::Port> h;
  ASSERT_EQ(l.Open("GV000001", &h), status::kOk);
  EXPECT_TRUE(l.ListDevices().at(0).in_use);
  EXPECT_FALSE(l.ListDevices().at(1).in_use);
}

TEST(D2xxLink, ClosesWhatIsStillOpenBeforeUnloading) {
  FakeD2xx fake(kFake);  // keeps the library, and what it knows, alive past the link
  {
    D2xxLink l{std::filesystem::path(kFake)};
    std::unique_ptr<link::Port> h;
    ASSERT_EQ(l.Open("GV000001", &h), status::kOk);
    ASSERT_EQ(fake.Query("open"), 1);
  }
  EXPECT_EQ(fake.Query("open"), 0);
}

TEST(D2xxLink, LibraryLackingAFunctionFailsEveryOpenWithItsName) {
  D2xxLink l{std::filesystem::path(kLacking)};
  std::unique_ptr<link::Port> h;
  EXPECT_NE(l.Open("GV000001", &h), status::kOk);
  EXPECT_EQ(l.LastError(), "function FT_SetDivisor missing from " + kLacking);
  EXPECT_FALSE(l.loaded());
  EXPECT_TRUE(l.ListDevices().empty());
  EXPECT_EQ(h, nullptr);  // no port, so nothing half-bound can be called
}

TEST(D2xxLink, MissingLibraryFailsEveryOpenWithTheLoadersReason) {
  TempDir dir;
  const std::string missing = (dir.path() / "libftd2xx.so").string();
  D2xxLink l{std::filesystem::path(missing)};
  std::unique_ptr<link::Port> h;
  EXPECT_NE(l.Open("GV000001", &h), status::kOk);
  EXPECT_TRUE(l.LastError().starts_with("library " + missing + " not found: ")) << l.LastError();
  EXPECT_NE(l.LastError().find("No such file"), std::string::npos) << l.LastError();
  EXPECT_FALSE(l.Load());
}

TEST(D2xxLink, RefusesARelativeLibraryPathEvenWhereItWouldLoad) {
  // The test library sits in the current directory under the relative name: still refused.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::path(kFake).parent_path());
  D2xxLink l{std::filesystem::path("libftd2xx.so")};
  std::unique_ptr<link::Port> h;
  const link::Status st = l.Open("GV000001", &h);
  std::filesystem::current_path(cwd);
  EXPECT_NE(st, status::kOk);
  EXPECT_EQ(l.LastError(), "library path libftd2xx.so is not absolute; refusing to load it");
  EXPECT_FALSE(l.loaded());
}

TEST(D2xxLink, TheDefaultNameIsNotLookedForInTheCurrentDirectory) {
  if (dlopen(link::kD2xxLibraryName, RTLD_NOW | RTLD_NOLOAD) != nullptr ||
      getenv("LD_LIBRARY_PATH") != nullptr) {
    GTEST_SKIP() << "the library is reachable by the loader's own search here";
  }
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::path(kFake).parent_path());
  D2xxLink l;
  const bool loaded = l.Load();
  std::filesystem::current_path(cwd);
  // Either no copy is installed (the usual case here) or the installed one was found; never the
  // one planted in the current directory.
  if (loaded) {
    GTEST_SKIP() << "a system copy of the library is installed";
  }
  EXPECT_TRUE(l.LastError().starts_with("library libftd2xx.so not found: ")) << l.LastError();
}

// The control on the test library, on real time.
class D2xxControlTest : public ::testing::Test {
 protected:
  D2xxControlTest() {
    host.control = &ctl;
    ctl.Initialize();
    ctl.InitProperties();
  }
  FakeD2xx fake{kFake};
  RealTimeHost host;
  D2xxLink l{std::filesystem::path(kFake)};
  Gyrovane ctl{host, l};
};

TEST_F(D2xxControlTest, OpensStreamsAndCloses) {
  fake.Control("tagging on");
  fake.Control("interleave 0");  // 500 records a second
  TagRecorder rec(host, ctl);
  ASSERT_EQ(ctl.INSOpen(u"GV000001"), 0);
  EXPECT_EQ(host.TakeEvents(),
            (std::vector<RecordedEvent>{Err(0), Label(u"Gyrovane1   GV000001")}));
  EXPECT_EQ(ctl.ZERO_GYRO_X, 12);
  EXPECT_EQ(ctl.INSInterleave(), I500);
  EXPECT_EQ(host.face, INSYELLOW);

  ASSERT_EQ(ctl.INSStart(), VariantResult(0));
  ASSERT_TRUE(host.RunUntil([&] { return rec.tags.size() >= 50; }));
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
  EXPECT_EQ(host.face, INSRED);
  EXPECT_FALSE(host.timer);
  EXPECT_EQ(fake.Query("open"), 0);
  EXPECT_TRUE(rec.Consecutive()) << "records lost or out of order";
  EXPECT_TRUE(host.boxes.empty());
  for (const RecordedEvent& e : host.events) {
    EXPECT_NE(e.id, EventId::INSError) << e.number;
  }
}

TEST_F(D2xxControlTest, SetUpFailuresAndUnplugReachTheHostAsLinkStatuses) {
  fake.Control("fail SetDivisor 7");
  ASSERT_EQ(ctl.INSOpen(u"GV000001"), 0);
  EXPECT_EQ(host.TakeEvents(),
            (std::vector<RecordedEvent>{Err(0), Label(u"Gyrovane1   GV000001"), Err(7)}));
  ASSERT_EQ(ctl.INSStart(), VariantResult(0));
  ASSERT_TRUE(host.RunUntil([&] { return !host.events.empty(); }));
  host.TakeEvents();
  fake.Control("unplug");
  ASSERT_TRUE(host.RunUntil([&] { return !host.timer; }));
  std::vector<RecordedEvent> errors;
  for (const RecordedEvent& e : host.events) {
    if (e.id == EventId::INSError) errors.push_back(e);
  }
  EXPECT_EQ(errors, std::vector<RecordedEvent>{Err(4)});
  EXPECT_EQ(ctl.phase(), Phase::Closed);
  EXPECT_EQ(host.face, INSRED);
  EXPECT_EQ(fake.Query("open"), 0);
}

TEST_F(D2xxControlTest, SecondControlCannotOpenAnOpenSensor) {
  ASSERT_EQ(ctl.INSOpen(u"GV000001"), 0);
  RealTimeHost other_host;
  D2xxLink other_link{std::filesystem::path(kFake)};
  Gyrovane other{other_host, other_link};
  other_host.control = &other;
  other.Initialize();
  other.InitProperties();
  EXPECT_EQ(other.INSOpen(u"GV000001"), 1);
  EXPECT_EQ(other_host.boxes, std::vector<std::u16string>{u"Open error of: GV000001"});
  EXPECT_NE(other_link.LastError(), "");
  // The first keeps its sensor.
  EXPECT_EQ(ctl.phase(), Phase::Open);
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
}

// A library that cannot serve makes INSOpen fail as any failed open does; the reason is the
// link's, for hosts to show.
struct UnusableLibrary {
  const char* name;
  std::string path;
  std::string reason_start;
};

void PrintTo(const UnusableLibrary& u, std::ostream* os) {
  *os << u.name;
}

class D2xxUnusableTest : public ::testing::TestWithParam<UnusableLibrary> {};

TEST_P(D2xxUnusableTest, InsOpenFailsAndTheReasonIsAvailable) {
  TestHost host;
  D2xxLink l{std::filesystem::path(GetParam().path)};
  Gyrovane ctl{host, l};
  host.control = &ctl;
  ctl.Initialize();
  ctl.InitProperties();
  EXPECT_EQ(ctl.INSOpen(u"GV000001"), 1);
  EXPECT_EQ(host.boxes, std::vector<std::u16string>{u"Open error of: GV000001"});
  EXPECT_EQ(ctl.INSSerialNumber(), u"No Sensor");
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(host.face, INSRED);
  EXPECT_FALSE(host.timer);
  EXPECT_TRUE(l.LastError().starts_with(GetParam().reason_start)) << l.LastError();
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, D2xxUnusableTest,
    ::testing::Values(UnusableLibrary{"Lacking", kLacking, "function FT_SetDivisor missing from "},
                      UnusableLibrary{"Missing", "/nonexistent-gyrovane-dir/libftd2xx.so",
                                      "library /nonexistent-gyrovane-dir/libftd2xx.so not found: "},
                      UnusableLibrary{"Relative", "libftd2xx.so",
                                      "library path libftd2xx.so is not absolute"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The text reaches the library as given: the device whose EEPROM holds its 8-bit form opens,
// however odd that text looks, since the serial number is the vendor's to choose.
struct D2xxText {
  const char* name;
  std::u16string text;  // as a host passes it to INSOpen
  std::string eeprom;   // the device's serial number
};
void PrintTo(const D2xxText& t, std::ostream* os) {
  *os << t.name;
}

class D2xxTextTest : public ::testing::TestWithParam<D2xxText> {};

TEST_P(D2xxTextTest, IsPassedAsGivenAndTheLibraryMatchesIt) {
  FakeD2xx fake(kFake);
  fake.Control("second-serial " + GetParam().eeprom);
  RealTimeHost host;
  D2xxLink l{std::filesystem::path(kFake)};
  Gyrovane ctl{host, l};
  host.control = &ctl;
  ctl.Initialize();
  ctl.InitProperties();
  EXPECT_EQ(ctl.INSOpen(GetParam().text), 0) << l.LastError();
  EXPECT_EQ(fake.Query("second-open"), 1);
  EXPECT_TRUE(host.boxes.empty());
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
  EXPECT_EQ(fake.Query("second-open"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, D2xxTextTest,
    ::testing::Values(D2xxText{"Spaces", u" GV 02 ", " GV 02 "},
                      D2xxText{"InnerSpace", u"GV 02", "GV 02"},
                      D2xxText{"Empty", u"", " "},  // INSOpen makes it one space
                      D2xxText{"Long", std::u16string(300, u'A'), std::string(300, 'A')},
                      D2xxText{"Slash", u"a/b", "a/b"},
                      D2xxText{"Latin1", u"GV\u00E9001",
                               "GV\xE9"
                               "001"},
                      D2xxText{"NotLatin1", u"GV\u4E2D001", "GV?001"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The listing functions serve only hosts that list sensors; a library without them still opens.
TEST(D2xxLink, LibraryWithoutTheListingFunctionsOpensButCannotList) {
  FakeD2xx fake(kMinimal);
  D2xxLink l{std::filesystem::path(kMinimal)};
  EXPECT_TRUE(l.ListDevices().empty());
  EXPECT_NE(l.LastError().find("sensors cannot be listed"), std::string::npos) << l.LastError();
  EXPECT_TRUE(l.loaded());

  RealTimeHost host;
  Gyrovane ctl{host, l};
  host.control = &ctl;
  ctl.Initialize();
  ctl.InitProperties();
  ASSERT_EQ(ctl.INSOpen(u"GV000001"), 0) << l.LastError();
  EXPECT_EQ(fake.Query("open"), 1);
  EXPECT_EQ(host.events, (std::vector{Err(0), Label(u"Gyrovane1   GV000001")}));
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
  EXPECT_EQ(fake.Query("open"), 0);
}

// The latency timer: the hosts, which time samples by their arrival, have the backend choice set
// it short at each open; the control alone (as the ActiveX control uses the link) leaves the
// library calls of an open as they have always been; a library without the function opens.
struct LatencyCase {
  const char* name;
  bool through_backend_choice;
  std::chrono::milliseconds requested;
  const std::string* library;
  int library_min_ms;     // the shortest the library takes
  long long expected_ms;  // as the library last had it set, -1 never
};

class D2xxLatencyTest : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(D2xxLatencyTest, IsSetAtOpenWithinWhatTheLibraryTakes) {
  const LatencyCase& c = GetParam();
  FakeD2xx fake(*c.library);
  fake.Control("latency-min " + std::to_string(c.library_min_ms));
  std::unique_ptr<link::Link> l;
  if (c.through_backend_choice) {
    sensor::BackendOptions o;
    o.d2xx_library = *c.library;
    if (c.requested.count() >= 0) o.receive_latency = c.requested;
    l = sensor::MakeLink(link::Backend::D2xx, o).link;
  } else {
    l = std::make_unique<D2xxLink>(std::filesystem::path(*c.library));
  }
  RealTimeHost host;
  Gyrovane ctl{host, *l};
  host.control = &ctl;
  ctl.Initialize();
  ctl.InitProperties();
  ASSERT_EQ(ctl.INSOpen(u"GV000001"), 0) << l->LastError();
  EXPECT_EQ(fake.Query("latency-timer"), c.expected_ms);
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, D2xxLatencyTest,
    ::testing::Values(LatencyCase{"HostsDefault", true, -1ms, &kFake, 1, 1},
                      LatencyCase{"LibraryTakingTwoAtLeast", true, -1ms, &kFake, 2, 2},
                      LatencyCase{"LongerThanTheChipsTake", true, 300ms, &kFake, 1, 255},
                      LatencyCase{"Zero", true, 0ms, &kFake, 1, -1},
                      LatencyCase{"ControlAlone", false, -1ms, &kFake, 1, -1},
                      LatencyCase{"LibraryWithoutTheFunction", true, -1ms, &kMinimal, 1, -1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace gyrovane::testing
