// Sensor profiles: what is refused and where, the conversion as written in the format's
// documentation, and writing a profile back.
#include <gtest/gtest.h>

#include <cmath>

#include "profile/sensor_profile.h"

namespace gyrovane::profile {
namespace {

// Checks the profile parser, the raw-to-physical conversion, the column layout and the writer,
// mostly on TOML text held in strings. ParseProfile turns text into a Profile whose three groups
// are optional; later tests hand that Profile, or an AxisGroup filled in by hand, to ToPhysical,
// PhysicalValues or WriteProfile. Refusals arrive as a ProfileError carrying a line, a key and a
// message. The text below serves several tests: its gyro table leaves out the optional keys and
// its accel table sets them.
constexpr char kGood[] = R"(name = "bench unit 7"

[gyro]
unit = "deg/s"
scale = [0.01, 0.02, 0.04]
offset = [10, -20, 5]

[accel]
unit = "m/s^2"
scale = [0.002, 0.002, 0.002]
offset = [0, 0, 0]
misalignment = [[1, 0.01, 0], [0, 1, -0.02], [0, 0, 1]]
offset_tc = [1, 0, 0]
scale_tc = [0, 0.001, 0]
t_ref = 25

[temperature]
unit = "degC"
scale = 0.01
offset = 0
)";

TEST(Profile, ReadsEveryKey) {
  const Profile p = ParseProfile(kGood, "unit7.toml");
  EXPECT_EQ(p.name, "bench unit 7");
  ASSERT_TRUE(p.gyro && p.accel && p.temperature);
  EXPECT_EQ(p.gyro->unit, Unit::kDegreePerSecond);
  EXPECT_EQ(p.gyro->scale, (Vector3{0.01, 0.02, 0.04}));
  // The gyro table gives no misalignment, so the identity stands in and leaves its axes unmixed.
  EXPECT_EQ(p.gyro->misalignment, kIdentity);
  EXPECT_EQ(p.accel->misalignment[1][2], -0.02);
  EXPECT_EQ(p.accel->scale_tc[1], 0.001);
  EXPECT_EQ(p.temperature->scale, 0.01);
  EXPECT_EQ(PhysicalColumnNames(p),
            (std::vector<std::string>{"gyrox_deg_s", "gyroy_deg_s", "gyroz_deg_s", "accelx_m_s2",
                                      "accely_m_s2", "accelz_m_s2", "temp_c"}));
}

TEST(Profile, NameDefaultsToTheFileAndGroupsMayBeLeftOut) {
  const Profile p =
      ParseProfile("[gyro]\nunit = \"rad/s\"\nscale = [1, 1, 1]\noffset = [0, 0, 0]\n",
                   "/tmp/profiles/lab-gyro.toml");
  // Directory and extension are both stripped. The path is only a label here, as the text is
  // passed in directly.
  EXPECT_EQ(p.name, "lab-gyro");
  EXPECT_FALSE(p.accel || p.temperature);
  EXPECT_EQ(PhysicalColumnNames(p),
            (std::vector<std::string>{"gyrox_rad_s", "gyroy_rad_s", "gyroz_rad_s"}));
}

TEST(Profile, RefusesWithTheLineAndKeyAtFault) {
  struct Case {
    const char* what;
    std::string text;
    int line;
    // Dotted path of table and key; empty when the text is not TOML and there is no key to name.
    const char* key;
    const char* why;  // part of the message
  };
  const std::string gyro = "[gyro]\nunit = \"rad/s\"\n";  // lines 1 and 2
  const Case cases[] = {
      {"zero scale", gyro + "scale = [1, 0, 1]\noffset = [0, 0, 0]\n", 3, "gyro.scale", "0"},
      {"unknown unit", "[gyro]\nunit = \"rpm\"\nscale = [1,1,1]\noffset = [0,0,0]\n", 2,
       "gyro.unit", "rpm"},
      {"accelerometer unit on the gyroscope",
       "[gyro]\nunit = \"g\"\nscale = [1,1,1]\noffset = [0,0,0]\n", 2, "gyro.unit", "rad/s"},
      {"two scales for three axes", gyro + "scale = [1, 1]\noffset = [0, 0, 0]\n", 3, "gyro.scale",
       "3 numbers"},
      {"text for a number", gyro + "scale = [1, 1, 1]\noffset = [0, \"a\", 0]\n", 4, "gyro.offset",
       "number"},
      {"misalignment of 2 rows",
       gyro + "scale = [1,1,1]\noffset = [0,0,0]\nmisalignment = [[1,0,0],[0,1,0]]\n", 5,
       "gyro.misalignment", "3 rows"},
      {"misalignment row of 2",
       gyro + "scale = [1,1,1]\noffset = [0,0,0]\nmisalignment = [[1,0,0],\n[0,1],\n[0,0,1]]\n", 6,
       "gyro.misalignment", "3 rows"},
      {"misspelt key", gyro + "scale = [1,1,1]\noffset = [0,0,0]\nscale_tx = [0,0,0]\n", 5,
       "gyro.scale_tx", "no such key"},
      {"missing offset", gyro + "scale = [1,1,1]\n", 1, "gyro.offset", "missing"},
      {"coefficients without t_ref",
       gyro + "scale = [1,1,1]\noffset = [0,0,0]\n"
              "offset_tc = [1,0,0]\n",
       1, "gyro.t_ref", "missing"},
      {"coefficients without a temperature",
       gyro + "scale = [1,1,1]\noffset = [0,0,0]\noffset_tc = [1,0,0]\nt_ref = 25\n", 1,
       "gyro.offset_tc", "[temperature]"},
      {"zero temperature scale", "[temperature]\nunit = \"K\"\nscale = 0.0\noffset = 0\n", 3,
       "temperature.scale", "0"},
      {"a group that is not a table", "gyro = 3\n", 1, "gyro", "table"},
      {"unknown section", "\n[magnetometer]\nunit = \"T\"\n", 2, "magnetometer", "no such key"},
      {"not TOML at all", "\n\n[gyro\n", 3, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      ParseProfile(c.text, "p.toml");
      // Reached only if nothing was thrown; it is non-fatal, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const ProfileError& e) {
      EXPECT_EQ(e.line(), c.line) << e.what();
      EXPECT_EQ(e.key(), c.key) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
      // With position 0, rfind can match only at the start, so the message must open with file and
      // line, such as p.toml:3.
      EXPECT_EQ(std::string(e.what()).rfind("p.toml:" + std::to_string(c.line), 0), 0u) << e.what();
    }
  }
}

TEST(Profile, AFileThatCannotBeReadIsRefused) {
  EXPECT_THROW(ReadProfile("/nonexistent/profile.toml"), ProfileError);
}

// Below t_ref the corrections change sign: at 10 degrees offset_x is 10 + 0.5 * -10 = 5, so x is
// 0.5 * (12 - 5) = 3.5, and scale_y is 2 * (1 - 0.1) = 1.8, so y is 1.8 * (0 + 4) = 7.2.
TEST(Conversion, FollowsTheFormulaAxisByAxis) {
  AxisGroup g{Unit::kRadPerSecond};
  g.scale = {0.5, 2, -1};
  g.offset = {10, -4, 0};
  g.offset_tc = {0.5, 0, 0};
  g.scale_tc = {0, 0.01, 0};
  g.t_ref = 20;
  struct Case {
    const char* what;
    Vector3 raw;
    double t;
    Vector3 want;
  };
  const Case cases[] = {
      // At t_ref the coefficients vanish: scale * (raw - offset).
      {"at the reference temperature", {12, 0, 3}, 20, {1, 8, -3}},
      // 10 degrees above: offset_x = 10 + 0.5 * 10 = 15, scale_y = 2 * (1 + 0.01 * 10) = 2.2.
      {"10 degrees above", {12, 0, 3}, 30, {-1.5, 8.8, -3}},
      {"10 degrees below", {12, 0, 3}, 10, {3.5, 7.2, -3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Vector3 got = ToPhysical(g, c.raw, c.t);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-12);
  }
}

TEST(Conversion, MisalignmentMixesTheScaledAxes) {
  AxisGroup g{Unit::kMeterPerSecond2};
  g.scale = {2, 2, 2};
  g.offset = {1, 1, 1};
  g.misalignment = {{{1, 0.5, 0}, {0, 1, 0}, {-1, 0, 2}}};
  // u = 2 * (raw - 1) = (2, 4, 6); M u = (2 + 2, 4, -2 + 12).
  const Vector3 got = ToPhysical(g, {2, 3, 4}, 0);
  EXPECT_EQ(got, (Vector3{4, 4, 10}));
}

TEST(Conversion, ASampleTakesItsTemperatureFromItsOwnReading) {
  Profile p = ParseProfile(kGood, "unit7.toml");
  records::Sample s{};
  s.gyro_x = 110;   // (110 - 10) * 0.01 = 1 deg/s
  s.accel_x = 100;  // at 35 degC: offset 0 + 1 * 10 = 10; 0.002 * 90 = 0.18, then + 0.01 * y
  s.accel_y = 500;  // scale 0.002 * (1 + 0.001 * 10) = 0.00202: 1.01
  s.temp = 3500;    // 35 degC
  // The raw temperature has to be converted first, since its 35 degC drives the accelerometer's
  // coefficients, 10 degrees above their t_ref of 25.
  const PhysicalSample out = ToPhysical(p, s);
  ASSERT_TRUE(out.gyro && out.accel && out.temperature);
  EXPECT_DOUBLE_EQ(*out.temperature, 35);
  EXPECT_DOUBLE_EQ((*out.gyro)[0], 1);
  EXPECT_NEAR((*out.accel)[0], 0.18 + 0.01 * 1.01, 1e-12);
  // Row 1 also takes -0.02 of z, but the raw z and its offset are 0, so y is unchanged.
  EXPECT_NEAR((*out.accel)[1], 1.01, 1e-12);
  // The parser refuses coefficients without a temperature group, so this state is reached only by
  // editing the Profile after parsing.
  p.temperature.reset();
  EXPECT_FALSE(ToPhysical(p, s).temperature);
}

// Every host names the profile and its units in these words, and lays the values out in the
// columns' order: a group left out must leave no hole, nor shift the others.
TEST(Columns, WordsAndValuesFollowTheGroupsTheProfileHolds) {
  const std::string gyro = "[gyro]\nunit = \"rad/s\"\nscale = [1, 2, 4]\noffset = [0, 0, 0]\n";
  const std::string temp = "[temperature]\nunit = \"K\"\nscale = 0.5\noffset = 0\n";
  struct Case {
    std::string toml;
    std::string words;
    std::vector<std::string> units;
    std::vector<double> values;  // of the sample below
  };
  const Case cases[] = {
      {kGood,
       "bench unit 7: gyrox_deg_s..gyroz_deg_s in deg/s, accelx_m_s2..accelz_m_s2 in m/s^2, "
       "temp_c in degC",
       {"deg/s", "deg/s", "deg/s", "m/s^2", "m/s^2", "m/s^2", "degC"},
       {}},
      {"name = \"g\"\n" + gyro,
       "g: gyrox_rad_s..gyroz_rad_s in rad/s",
       {"rad/s", "rad/s", "rad/s"},
       {1, 4, 12}},
      {"name = \"t\"\n" + temp, "t: temp_k in K", {"K"}, {300}},
      {"name = \"gt\"\n" + gyro + temp,
       "gt: gyrox_rad_s..gyroz_rad_s in rad/s, temp_k in K",
       {"rad/s", "rad/s", "rad/s", "K"},
       {1, 4, 12, 300}},
      {"name = \"none\"\n", "none: no groups, so no physical columns", {}, {}},
  };
  // With scales 1, 2, 4 and zero offsets the raw 1, 2, 3 become 1, 4, 12, and 600 * 0.5 gives 300
  // K.
  records::Sample s{};
  s.gyro_x = 1;
  s.gyro_y = 2;
  s.gyro_z = 3;
  s.temp = 600;
  for (const Case& c : cases) {
    const Profile p = ParseProfile(c.toml, "p.toml");
    EXPECT_EQ(ProfileWords(p), c.words);
    std::vector<std::string> units;
    for (const PhysicalColumn& column : PhysicalColumns(p))
      units.emplace_back(UnitName(column.unit));
    EXPECT_EQ(units, c.units) << c.words;
    double values[kMaxPhysicalColumns];
    const std::size_t n = PhysicalValues(p, s, values);
    // Fatal, because n bounds the range read from the buffer below.
    ASSERT_EQ(n, c.units.size()) << c.words;
    if (!c.values.empty()) {
      EXPECT_EQ(std::vector<double>(values, values + n), c.values) << c.words;
    }
  }
}

TEST(WriteProfile, ReadsBackToTheSameProfile) {
  Profile p = ParseProfile(kGood, "unit7.toml");
  // One third has no finite decimal form, so the exact comparison below passes only if the writer
  // gives enough digits to restore the same double.
  p.gyro->offset = {1.0 / 3, -2e-9, 12345.678901234567};
  // Unescaped, either character would break the TOML string, so the writer has to escape both.
  p.name = "with \"quotes\" and \\";
  const Profile back = ParseProfile(WriteProfile(p), "again.toml");
  EXPECT_EQ(back.name, p.name);
  EXPECT_EQ(back.gyro->offset, p.gyro->offset);
  EXPECT_EQ(back.gyro->scale, p.gyro->scale);
  EXPECT_EQ(back.gyro->misalignment, kIdentity);
  EXPECT_EQ(back.accel->misalignment, p.accel->misalignment);
  EXPECT_EQ(back.accel->scale_tc, p.accel->scale_tc);
  EXPECT_EQ(back.accel->t_ref, p.accel->t_ref);
  EXPECT_EQ(back.temperature->unit, Unit::kDegreeCelsius);
  // Comparing the two texts also covers written keys that have no check of their own above.
  EXPECT_EQ(WriteProfile(back), WriteProfile(p));
}

}  // namespace
}  // namespace gyrovane::profile
