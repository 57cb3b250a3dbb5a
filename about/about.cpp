/*
 * Supplies the About box's texts and turns its layout from twips into the units a renderer needs.
 * ThisLibrary gives the build's identity, LoadTexts forms the wording from whichever identity it
 * is handed, and the four conversions share one rounding routine.
 */
#include "about/about.h"

#include <string>

#include "about/version.h"

namespace gyrovane::about {

namespace {
std::u16string Decimal(int n) {
  // std::to_string yields only ASCII digits and a minus sign, so each char widens to one UTF-16
  // unit.
  std::string s = std::to_string(n);
  return {s.begin(), s.end()};
}

// Rounded to the nearest unit: twips -> pixels (15 per pixel at 96 dpi) -> dialog units.
int Scale(int twips, int dlu_per_base, int base_pixels) {
  // Multiplying before the single division keeps the fraction until the rounding: 5136 twips
  // across give 20544 / 90 = 228.27, so 228 dialog units. Adding half the divisor rounds to
  // nearest only for lengths of zero or more.
  const long num = static_cast<long>(twips) * dlu_per_base;
  const long den = 15L * base_pixels;
  return static_cast<int>((num + den / 2) / den);
}
}  // namespace

LibraryInfo ThisLibrary() {
  return {u"" GYROVANE_TITLE, GYROVANE_VERSION_MAJOR, GYROVANE_VERSION_MINOR,
          GYROVANE_VERSION_PATCH};
}

AboutTexts LoadTexts(const LibraryInfo& info) {
  AboutTexts t;
  t.caption = u"About " + info.title;
  t.title = info.title;
  t.version = u"Version " + Decimal(info.major) + u"." + Decimal(info.minor) + u"." +
              Decimal(info.revision);
  t.description =
      u"Connects host programs to the Gyrovane inertial sensor. Documentation and updates come "
      u"with the project's releases.";
  t.disclaimer =
      u"This software is provided as is, without warranty of any kind. Use it at your own "
      u"risk.";
  return t;
}

int TwipsToDluX(int twips) {
  return Scale(twips, 4, 6);
}
int TwipsToDluY(int twips) {
  return Scale(twips, 8, 13);
}

int TwipsToPixelsX(int twips, int base_x) {
  return Scale(twips, base_x, 6);
}
int TwipsToPixelsY(int twips, int base_y) {
  return Scale(twips, base_y, 13);
}

}  // namespace gyrovane::about
