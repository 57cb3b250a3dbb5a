// A frame as the page reads it: the times to the microsecond, and the channels as columns.
#include "serve/frame_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gyrovane::serve {
namespace {

// The strings are compared exactly, so key order, spacing and the six decimals of the times all
// count.
TEST(FrameJson, WritesTimesToTheMicrosecondAndChannelsAsColumns) {
  struct Case {
    const char* name;
    Frame frame;
    std::string json;
  };
  const Point a{1.5, {1, -2, 3, -32768, 32767, 0, 2750}};
  // Times just off a whole microsecond: 12.0000004 must round down to 12.000000, while 3.0000006
  // below must go up to 3.000001, where truncation would give 3.000000.
  const Point b{12.0000004, {-1, 2, -3, 4, -5, 6, -7}};
  const Point c{3.0000006, {0, 0, 0, 0, 0, 0, 0}};
  // In the JSON, v has one array per channel, seven even with no points. Each runs across the
  // points: the first values of a and b, 1 and -1, become [1,-1].
  const std::vector<Case> cases = {
      {"nothing new", Frame{2.25, false, {}},
       R"({"from":2.250000,"reset":false,"t":[],"v":[[],[],[],[],[],[],[]]})"},
      {"the first frame of a view", Frame{0, true, {a}},
       R"({"from":0.000000,"reset":true,"t":[1.500000],"v":[[1],[-2],[3],[-32768],[32767],[0],)"
       R"([2750]]})"},
      // Rounded to the nearest microsecond.
      {"two points", Frame{1.0000016, false, {a, b}},
       R"({"from":1.000002,"reset":false,"t":[1.500000,12.000000],"v":[[1,-1],[-2,2],[3,-3],)"
       R"([-32768,4],[32767,-5],[0,6],[2750,-7]]})"},
      {"a long time", Frame{123456.25, false, {c}},
       R"({"from":123456.250000,"reset":false,"t":[3.000001],"v":[[0],[0],[0],[0],[0],[0],[0]]})"},
  };
  for (const Case& k : cases) EXPECT_EQ(FrameJson(k.frame), k.json) << k.name;
}

TEST(FrameJson, WritesValuesInUnitsToSevenDigitsAndSaysWhatTheProfileConverts) {
  Frame frame{0.5, false, {}};
  frame.in_units = true;
  // With in_units set the values come from unit_points, and points stays empty. Seven significant
  // digits turn 0.1234567891 into 0.1234568.
  frame.unit_points = {{1.5, {0.1234567891, -2, 1e-9, 3, 4, 5, 25.5}}};
  EXPECT_EQ(FrameJson(frame),
            R"({"from":0.500000,"reset":false,"t":[1.500000],"v":[[0.1234568],[-2],[1e-09],[3],)"
            R"([4],[5],[25.5]]})");

  EXPECT_EQ(ProfileJson(nullptr), "null");
  // The quotes in the name are escaped once for the TOML and must be escaped again in the JSON.
  // The profile has no accelerometer section, so units has no entry for it.
  const profile::Profile p = profile::ParseProfile(
      "name = \"bench \\\"7\\\"\"\n[gyro]\nunit = \"deg/s\"\nscale = [1, 1, 1]\noffset = [0, 0, "
      "0]\n"
      "[temperature]\nunit = \"K\"\nscale = 1\noffset = 0\n",
      "p.toml");
  EXPECT_EQ(ProfileJson(&p), R"({"name":"bench \"7\"","units":{"gyro":"deg/s","temp":"K"}})");
}

}  // namespace
}  // namespace gyrovane::serve
