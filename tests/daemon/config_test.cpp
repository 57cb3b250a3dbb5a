// The daemon's configuration file and the choice of its socket.
#include "daemon/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/socket_place.h"
#include "sensor/temporary_folder.h"

namespace gyrovane::daemon {
namespace {

TEST(Config, ReadsSensorsAndTheirSettings) {
  const DaemonConfig c = ParseConfig(R"(
all = true
[[sensor]]
serial = "A1B2C3D4"
backend = "serial"
gain = 8
filter = 2
rate = "i100"

[[sensor]]
serial = "SIM00003"
backend = "simulated"
skew_ppm = -40.5
)",
                                     "daemon.toml");
  EXPECT_TRUE(c.all);
  ASSERT_EQ(c.sensors.size(), 2u);
  EXPECT_EQ(c.sensors[0].serial, "A1B2C3D4");
  EXPECT_EQ(c.sensors[0].backend, link::Backend::Serial);
  // The file gives settings as people write them, and the parser turns them into codes: gain = 8
  // becomes 4 and rate = "i100" becomes 3, while filter = 2 stays 2.
  EXPECT_EQ(c.sensors[0].settings, (Settings{4, 2, 3}));
  EXPECT_EQ(c.sensors[1].backend, link::Backend::Simulated);
  // Keys left out give the default Settings and are not an error.
  EXPECT_EQ(c.sensors[1].settings, Settings{});
  EXPECT_DOUBLE_EQ(c.sensors[1].skew_ppm, -40.5);
  // An empty file is valid and lists no sensors.
  EXPECT_TRUE(ParseConfig("", "empty.toml").sensors.empty());
}

TEST(Config, AFaultIsNamedWithItsPlace) {
  struct Case {
    const char* text;
    const char* says;
  };
  // The cases run from broken syntax through unknown keys, wrong types and bad values to a
  // repeated serial. Each names only a piece of the message, so the wording around it may change.
  // A missing key has no line of its own and is reported at the line of its [[sensor]] header.
  const std::vector<Case> cases = {
      {"[[sensor]\nserial = \"A\"", "daemon.toml:1:"},
      {"sensors = []", "unknown key sensors"},
      {"all = 1", "all must be true or false"},
      {"[[sensor]]\nbackend = \"serial\"", "daemon.toml:1: [[sensor]] needs serial"},
      {"[[sensor]]\nserial = \"a b\"", "serial: "},
      {"[[sensor]]\nserial = \"A1\"\ngain = \"G3\"", "gain is not a setting; use G1"},
      {"[[sensor]]\nserial = \"A1\"\nrate = 12", "rate is not a setting"},
      {"[[sensor]]\nserial = \"A1\"\nbackend = \"usb\"", "backend is not one of"},
      {"[[sensor]]\nserial = \"A1\"\nskew_ppm = 3", "skew_ppm is a number, for a simulated"},
      {"[[sensor]]\nserial = \"A1\"\ncolour = \"red\"", "unknown key colour"},
      {"[[sensor]]\nserial = \"A1\"\n[[sensor]]\nserial = \"A1\"", "A1 twice"},
      {"sensor = 3", "list of [[sensor]] tables"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseConfig(c.text, "daemon.toml");
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // A file that cannot be read raises the same error type as one that cannot be parsed, so a
  // caller needs one handler.
  EXPECT_THROW(ReadConfig("/nonexistent/daemon.toml"), ConfigError);
}

// A sensor's profile is read with the file, a relative path beside it; a profile at fault
// refuses the whole file, naming the entry and the profile's own line and key.
TEST(Config, ASensorsProfileIsReadBesideTheFile) {
  sensor::TemporaryFolder folder{"read the daemon's configuration"};
  // The stream is a temporary, closed at the end of the statement, so the profile is fully on disk
  // before ParseConfig reads it.
  std::ofstream(folder.path() / "unit7.toml")
      << "name = \"unit 7\"\n[gyro]\nunit = \"rad/s\"\nscale = [1, 1, 1]\noffset = [0, 0, 0]\n";
  std::ofstream(folder.path() / "zero.toml")
      << "[gyro]\nunit = \"rad/s\"\nscale = [1, 0, 1]\noffset = [0, 0, 0]\n";
  // No file of this name is written. ParseConfig gets the text directly and uses the name to find
  // the folder of relative profiles and to begin its messages.
  const std::string config = (folder.path() / "daemon.toml").string();
  const DaemonConfig c = ParseConfig(
      "[[sensor]]\nserial = \"A1\"\nprofile = \"unit7.toml\"\n[[sensor]]\nserial = \"A2\"\n",
      config);
  ASSERT_EQ(c.sensors.size(), 2u);
  ASSERT_TRUE(c.sensors[0].profile);
  EXPECT_EQ(c.sensors[0].profile->name, "unit 7");
  EXPECT_FALSE(c.sensors[1].profile);

  struct Case {
    std::string text;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"[[sensor]]\nserial = \"A1\"\nprofile = \"zero.toml\"",
       config + ":1: [[sensor]]: profile: " + (folder.path() / "zero.toml").string() +
           ":3: gyro.scale: a scale of 0"},
      {"[[sensor]]\nserial = \"A1\"\nprofile = \"none.toml\"", "none.toml: cannot be read"},
      {"[[sensor]]\nserial = \"A1\"\nprofile = 7", "profile is a file's path"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    try {
      ParseConfig(k.text, config);
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(k.says), std::string::npos) << e.what();
    }
  }
}

TEST(SocketPlace, FollowsTheOptionTheVariableAndWhoRunsIt) {
  struct Case {
    const char* name;
    SocketEnvironment env;
    const char* path;
    mode_t mode;
    bool group;
  };
  // The values are the --socket option, the GYROVANE_SOCKET variable, the user's runtime folder,
  // whether root runs the daemon, and the group's id if it exists. The option wins over the
  // variable, and both win over the default place. Root gets /run/gyrovane even when it has a
  // runtime folder. Only root with the group opens the socket to it, with mode 0660; a user stays
  // at 0600 although the group exists.
  const std::vector<Case> cases = {
      {"a user",
       {"", "", "/run/user/1000", false, 77},
       "/run/user/1000/gyrovane/daemon.sock",
       0600,
       false},
      {"root", {"", "", "/run/user/0", true, 77}, "/run/gyrovane/daemon.sock", 0660, true},
      {"root without the group",
       {"", "", "", true, std::nullopt},
       "/run/gyrovane/daemon.sock",
       0600,
       false},
      {"--socket",
       {"/tmp/a.sock", "/tmp/b.sock", "/run/user/1000", false, 77},
       "/tmp/a.sock",
       0600,
       false},
      {"GYROVANE_SOCKET",
       {"", "/tmp/b.sock", "/run/user/1000", false, 77},
       "/tmp/b.sock",
       0600,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SocketPlace place = ChooseSocket(c.env);
    EXPECT_EQ(place.path, c.path);
    EXPECT_EQ(place.access.mode, c.mode);
    // Only the presence of a group is compared, not its id.
    EXPECT_EQ(place.access.group.has_value(), c.group);
  }
  // With no option, no variable, no runtime folder and no root rights there is no place left, and
  // the choice fails instead of guessing one.
  EXPECT_THROW(ChooseSocket({"", "", "", false, std::nullopt}), ListenError);
}

TEST(Simulated, EachSensorKeepsItsOwnClock) {
  // Indexes count from 0 and serial numbers from 1, padded to five digits, so index 11 gives
  // SIM00012.
  EXPECT_EQ(SimulatedSerial(0), "SIM00001");
  EXPECT_EQ(SimulatedSerial(11), "SIM00012");
  EXPECT_DOUBLE_EQ(SimulatedSkewPpm(0, 1), 0);
  // The clocks lie 100 ppm apart and are centred on 0: four sensors get -150, -50, 50 and 150, and
  // a single one gets 0.
  EXPECT_DOUBLE_EQ(SimulatedSkewPpm(0, 4), -150);
  EXPECT_DOUBLE_EQ(SimulatedSkewPpm(1, 4), -50);
  EXPECT_DOUBLE_EQ(SimulatedSkewPpm(3, 4), 150);
}

}  // namespace
}  // namespace gyrovane::daemon
