// Choosing a backend: the named one, else the vendor library where it loads, else the serial
// driver; the simulated sensor only when named.
#include <gtest/gtest.h>

#include <filesystem>

#include "control/gyrovane.h"
#include "sensor/backends.h"
#include "sim/simulated_link.h"
#include "tests/link/fake_d2xx_handle.h"
#include "tests/link/pty_sensor.h"
#include "tests/link/real_time_host.h"

namespace gyrovane::testing {
namespace {

using link::Backend;
using link::DeviceInfo;
using sensor::BackendOptions;
using sensor::MakeLink;

// Asks MakeLink for a link under different backend choices and checks three things: which backend
// came back, what it says about one it passed over, and how the link behaves when listed or
// opened. The fixture steers the outcome through two inputs, a library path that loads or does
// not, and a private folder that stands in for the system's serial devices. The last test goes
// further and runs a whole control on the simulated link.
const std::string kFake = GYROVANE_FAKE_D2XX_PATH;

class BackendTest : public ::testing::Test {
 protected:
  BackendOptions Options(const std::string& library) {
    BackendOptions o;
    o.d2xx_library = library;
    // The temporary folder starts empty, so serial adapters plugged into the test machine cannot
    // show up in a listing.
    o.serial_directory = dir.path();
    return o;
  }
  TempDir dir;
  // Must stay declared after dir, because its initializer reads dir and members are built in
  // declaration order. Nothing creates this file, so loading it fails.
  const std::string missing = (dir.path() / "libftd2xx.so").string();
};

TEST_F(BackendTest, AutoTakesTheVendorLibraryWhereItLoads) {
  FakeD2xx fake(kFake);
  const auto chosen = MakeLink(Backend::Auto, Options(kFake));
  EXPECT_EQ(chosen.backend, Backend::D2xx);
  EXPECT_EQ(chosen.passed_over, "");
  ASSERT_NE(chosen.link, nullptr);
  EXPECT_EQ(chosen.link->ListDevices().size(), 2u);
}

TEST_F(BackendTest, AutoFallsBackToTheSerialDriverAndSaysWhy) {
  PtySensor pty;
  // The serial driver finds sensors by the names in its folder, so the link gives the
  // pseudo-terminal a name to be found under; the listing then reports the resolved device path,
  // not the link.
  std::filesystem::create_symlink(pty.slave_path(), dir.path() / pty.ByIdName());
  const auto chosen = MakeLink(Backend::Auto, Options(missing));
  EXPECT_EQ(chosen.backend, Backend::Serial);
  // Only the start is compared, since the text after the colon is the reason the load failed.
  EXPECT_TRUE(chosen.passed_over.starts_with("library " + missing + " not found: "))
      << chosen.passed_over;
  EXPECT_EQ(chosen.link->ListDevices(),
            (std::vector<DeviceInfo>{{"GV000001", "FTDI Gyrovane Sensor", Backend::Serial, false,
                                      std::filesystem::canonical(pty.slave_path()).string(), ""}}));
}

TEST_F(BackendTest, AutoNeverFallsBackToTheSimulatedSensor) {
  const auto chosen = MakeLink(Backend::Auto, Options(missing));
  EXPECT_EQ(chosen.backend, Backend::Serial);
  EXPECT_TRUE(chosen.link->ListDevices().empty());
  std::unique_ptr<link::Port> h;
  EXPECT_EQ(chosen.link->Open("GV000001", &h), link::status::kDeviceNotFound);
}

TEST_F(BackendTest, AnExplicitChoiceIsKeptEvenWhenItCannotServe) {
  // MakeLink itself still returns a link; the missing library shows only when Open is called, and
  // LastError then carries the reason.
  const auto d2xx = MakeLink(Backend::D2xx, Options(missing));
  EXPECT_EQ(d2xx.backend, Backend::D2xx);
  std::unique_ptr<link::Port> h;
  EXPECT_NE(d2xx.link->Open("GV000001", &h), link::status::kOk);
  EXPECT_TRUE(d2xx.link->LastError().starts_with("library " + missing)) << d2xx.link->LastError();

  // The library given here would load, yet naming Serial leaves it unused, and passed_over stays
  // empty because nothing was tried first.
  const auto serial = MakeLink(Backend::Serial, Options(kFake));
  EXPECT_EQ(serial.backend, Backend::Serial);
  EXPECT_EQ(serial.passed_over, "");
  EXPECT_TRUE(serial.link->ListDevices().empty());
}

TEST_F(BackendTest, TheSimulatedSensorWhenNamed) {
  BackendOptions o = Options(kFake);
  o.simulated_serials = {"GV000001", "GV000002"};
  const auto chosen = MakeLink(Backend::Simulated, o);
  EXPECT_EQ(chosen.backend, Backend::Simulated);
  EXPECT_EQ(chosen.link->ListDevices(),
            (std::vector<DeviceInfo>{
                {"GV000001", "Gyrovane simulated sensor", Backend::Simulated, false, "", ""},
                {"GV000002", "Gyrovane simulated sensor", Backend::Simulated, false, "", ""}}));

  // It owns its sensors and clock: a control runs on it with nothing else around.
  RealTimeHost host;
  // The control takes the host by reference and the host needs a pointer back, so the host is
  // built first and the pointer set before any call on the control.
  Gyrovane ctl{host, *chosen.link};
  host.control = &ctl;
  ctl.Initialize();
  ctl.InitProperties();
  ASSERT_EQ(ctl.INSOpen(u"GV000002"), 0);
  // Devices are listed in the order of simulated_serials, so index 1 is GV000002, the one just
  // opened.
  EXPECT_TRUE(chosen.link->ListDevices().at(1).in_use);
  EXPECT_EQ(ctl.INSOpen(u"GV000001"), 1);  // already open
  EXPECT_EQ(ctl.INSClose(), VariantResult(0));

  std::unique_ptr<link::Port> h;
  EXPECT_EQ(chosen.link->Open("GV000009", &h), link::status::kDeviceNotFound);
  EXPECT_EQ(chosen.link->LastError(), "no simulated sensor with serial number GV000009");
  // A malformed serial gets a different status from an unknown one, and the reason names the
  // offending character.
  EXPECT_EQ(chosen.link->Open("a/b", &h), link::status::kInvalidParameter);
  EXPECT_NE(chosen.link->LastError().find("'/'"), std::string::npos);
}

}  // namespace
}  // namespace gyrovane::testing
