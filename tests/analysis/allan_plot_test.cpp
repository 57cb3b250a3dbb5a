// The Allan deviation's plot: a well-formed SVG document (read back with expat) holding a curve
// and a band per axis, the slope lines of the terms that have values and no others, drawn
// through the points their terms are read at, with labelled axes.
#include "analysis/allan_plot.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace gyrovane::analysis {
namespace {

struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;  // its own and its children's character data
};

// The document's elements in order, or a failure naming expat's complaint and line.
std::vector<Element> ParseXml(const std::string& xml) {
  struct State {
    std::vector<Element> elements;
    std::vector<std::size_t> open;
  } state;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* s = static_cast<State*>(data);
        Element e{name, {}, {}};
        for (std::size_t i = 0; attributes[i]; i += 2)
          e.attributes[attributes[i]] = attributes[i + 1];
        s->open.push_back(s->elements.size());
        s->elements.push_back(std::move(e));
      },
      [](void* data, const XML_Char*) { static_cast<State*>(data)->open.pop_back(); });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    auto* s = static_cast<State*>(data);
    for (const std::size_t i : s->open)
      s->elements[i].text.append(text, static_cast<std::size_t>(length));
  });
  const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  if (!ok) {
    ADD_FAILURE() << "not well-formed XML: " << XML_ErrorString(XML_GetErrorCode(parser))
                  << " at line " << XML_GetCurrentLineNumber(parser);
  }
  XML_ParserFree(parser);
  return state.elements;
}

std::vector<const Element*> OfClass(const std::vector<Element>& elements, const std::string& cls) {
  std::vector<const Element*> out;
  for (const Element& e : elements) {
    const auto it = e.attributes.find("class");
    if (it != e.attributes.end() && it->second == cls) out.push_back(&e);
  }
  return out;
}

double Attribute(const Element& e, const char* name) {
  return std::stod(e.attributes.at(name));
}

// A curve of white noise of density n (adev = n / sqrt(tau)) from 0.01 s to 100 s, with a
// band of 10% either side.
AllanCurve WhiteCurve(double n) {
  AllanCurve c;
  for (double tau = 0.01; tau <= 100; tau *= 1.5) {
    c.tau.push_back(tau);
    c.adev.push_back(n / std::sqrt(tau));
    c.adev_low.push_back(0.9 * c.adev.back());
    c.adev_high.push_back(1.1 * c.adev.back());
  }
  return c;
}

NoiseTerms Terms(bool n, bool b, bool k) {
  NoiseTerms t;
  if (n)
    t.N = {0.02, 1, ""};
  else
    t.N.why_not = "no stretch of slope -1/2";
  if (b)
    t.B = {0.004, 20, ""};
  else
    t.B.why_not = "the curve still falls at its end";
  if (k)
    t.K = {0.001, 3, ""};
  else
    t.K.why_not = "the record is too short";
  return t;
}

TEST(AllanPlot, DrawsEachCurveAndTheLinesOfTheTermsThatHaveValues) {
  const AllanCurve x = WhiteCurve(0.02), y = WhiteCurve(0.03), z = WhiteCurve(0.05);
  struct Case {
    const char* what;
    std::vector<AllanPlotCurve> curves;
    bool bands;
    std::size_t n_lines, b_lines, k_lines;
  };
  const Case cases[] = {
      {"three axes, every term",
       {{"GYROX", &x, Terms(true, true, true)},
        {"GYROY", &y, Terms(true, true, true)},
        {"GYROZ", &z, Terms(true, true, true)}},
       true,
       3,
       3,
       3},
      {"N only on one, nothing on another",
       {{"GYROX", &x, Terms(true, false, false)}, {"GYROY", &y, std::nullopt}},
       true,
       1,
       0,
       0},
      {"B and K without N, no bands", {{"ACCELX", &x, Terms(false, true, true)}}, false, 0, 1, 1},
  };
  for (const Case& c : cases) {
    const std::string svg = AllanDeviationSvg(
        c.curves, {.title = "bench unit <7> & co", .unit = "rad/s", .bands = c.bands});
    const std::vector<Element> e = ParseXml(svg);
    ASSERT_FALSE(e.empty()) << c.what;
    EXPECT_EQ(e[0].name, "svg") << c.what;
    EXPECT_EQ(OfClass(e, "curve").size(), c.curves.size()) << c.what;
    EXPECT_EQ(OfClass(e, "band").size(), c.bands ? c.curves.size() : 0) << c.what;
    EXPECT_EQ(OfClass(e, "slope-n").size(), c.n_lines) << c.what;
    EXPECT_EQ(OfClass(e, "slope-b").size(), c.b_lines) << c.what;
    EXPECT_EQ(OfClass(e, "slope-k").size(), c.k_lines) << c.what;
    EXPECT_EQ(OfClass(e, "term-n").size(), c.n_lines) << c.what;
    EXPECT_EQ(OfClass(e, "legend").size(), c.curves.size()) << c.what;

    ASSERT_EQ(OfClass(e, "title").size(), 1u);
    EXPECT_EQ(OfClass(e, "title")[0]->text, "bench unit <7> & co");
    ASSERT_EQ(OfClass(e, "x-label").size(), 1u);
    EXPECT_NE(OfClass(e, "x-label")[0]->text.find("tau (s)"), std::string::npos);
    ASSERT_EQ(OfClass(e, "y-label").size(), 1u);
    EXPECT_NE(OfClass(e, "y-label")[0]->text.find("(rad/s)"), std::string::npos);
  }
}

TEST(AllanPlot, EachLineRunsThroughItsTermAtTheSlopeItStandsFor) {
  const AllanCurve x = WhiteCurve(0.02);
  const AllanPlotCurve curves[] = {{"GYROX", &x, Terms(true, true, true)}};
  const std::vector<Element> e = ParseXml(AllanDeviationSvg(curves));
  // Pixels a decade, across and up: the slope in pixels is the log-log slope times their ratio.
  const std::vector<const Element*> curve = OfClass(e, "curve");
  ASSERT_EQ(curve.size(), 1u);
  for (const auto& [cls, dot, slope] :
       {std::tuple{"slope-n", "term-n", -0.5}, std::tuple{"slope-b", "term-b", 0.0},
        std::tuple{"slope-k", "term-k", 0.5}}) {
    ASSERT_EQ(OfClass(e, cls).size(), 1u) << cls;
    ASSERT_EQ(OfClass(e, dot).size(), 1u) << dot;
    const Element& line = *OfClass(e, cls)[0];
    const Element& point = *OfClass(e, dot)[0];
    const double x1 = Attribute(line, "x1"), y1 = Attribute(line, "y1");
    const double x2 = Attribute(line, "x2"), y2 = Attribute(line, "y2");
    const double cx = Attribute(point, "cx"), cy = Attribute(point, "cy");
    // The dot lies on the line (to the 0.1 px the numbers are written to).
    const double off =
        std::fabs((x2 - x1) * (cy - y1) - (y2 - y1) * (cx - x1)) / std::hypot(x2 - x1, y2 - y1);
    EXPECT_LT(off, 0.2) << cls;
    // Up the page is down in pixels: -1/2 falls to the right, +1/2 rises.
    const double pixel_slope = (y2 - y1) / (x2 - x1);
    if (slope < 0) {
      EXPECT_GT(pixel_slope, 0) << cls;
    } else if (slope > 0) {
      EXPECT_LT(pixel_slope, 0) << cls;
    } else {
      EXPECT_EQ(y1, y2) << cls;
    }
  }
  // White noise of density N: the curve itself lies on the N line.
  const Element& n_line = *OfClass(e, "slope-n")[0];
  const std::string& d = curve[0]->attributes.at("d");
  const double px = std::stod(d.substr(1)), py = std::stod(d.substr(d.find(',') + 1));
  const double x1 = Attribute(n_line, "x1"), y1 = Attribute(n_line, "y1");
  const double x2 = Attribute(n_line, "x2"), y2 = Attribute(n_line, "y2");
  EXPECT_NEAR(y1 + (y2 - y1) * (px - x1) / (x2 - x1), py, 0.2);
}

TEST(AllanPlot, RefusesNothingToDraw) {
  const AllanCurve empty;
  const AllanPlotCurve none[] = {{"GYROX", &empty, std::nullopt}};
  EXPECT_THROW(AllanDeviationSvg(none), std::invalid_argument);
  const AllanPlotCurve null[] = {{"GYROX", nullptr, std::nullopt}};
  EXPECT_THROW(AllanDeviationSvg(null), std::invalid_argument);
}

}  // namespace
}  // namespace gyrovane::analysis
