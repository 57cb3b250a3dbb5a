// The About box's content and layout. Rendering is the host's: the COM server builds a dialog
// resource from this table, the command line prints the texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace gyrovane::about {

// The control library's own identity, fixed when it is built (not the host program's).
struct LibraryInfo {
  std::u16string title;
  int major = 0;
  int minor = 0;
  int revision = 0;
};

LibraryInfo ThisLibrary();

// What the dialog shows once loaded.
struct AboutTexts {
  std::u16string caption;      // "About " + title
  std::u16string title;        // lblTitle
  std::u16string version;      // "Version 1.0.0"
  std::u16string description;  // lblDescription
  std::u16string disclaimer;   // lblDisclaimer
};

AboutTexts LoadTexts(const LibraryInfo& info);

// Layout in twips, relative to the client area.
struct Rect {
  int left, top, width, height;
};
enum class Kind { Dialog, Picture, Label, Line, Button };
struct Element {
  std::string_view name;
  Kind kind;
  Rect place;                // for a line: left/top = start, width/height = end point (x2, y2)
  std::uint32_t colour = 0;  // for a line: 0x00BBGGRR
  int thickness = 0;         // for a line: pixels, from its y downwards
};

// Lines in drawing order: the wider white one lies beneath the grey one, which covers its
// upper row, so the two make one etched rule.
inline constexpr std::array<Element, 9> kLayout = {{
    {"dlgAbout", Kind::Dialog, {0, 0, 5136, 2568}},
    {"picIcon", Kind::Picture, {0, 0, 384, 2568}},
    {"lblTitle", Kind::Label, {1050, 240, 3885, 480}},
    {"lblVersion", Kind::Label, {1050, 780, 3885, 225}},
    {"lblDescription", Kind::Label, {960, 1080, 4092, 684}},
    {"Line1(0)", Kind::Line, {840, 1800, 5052, 1800}, 0xFFFFFF, 2},
    {"Line1(1)", Kind::Line, {840, 1800, 5040, 1800}, 0x808080, 1},
    {"lblDisclaimer", Kind::Label, {840, 1920, 2532, 588}},
    {"cmdOK", Kind::Button, {3720, 2160, 1260, 345}},
}};

// Twips to dialog units for the dialog template. With the template's 8-point font one dialog
// unit is 1/4 of the average character width horizontally and 1/8 of its height vertically;
// for the default 8-point MS Shell Dlg that is 6 x 13 pixels at 96 dpi, 15 twips per pixel.
int TwipsToDluX(int twips);
int TwipsToDluY(int twips);
// Twips to pixels of a dialog whose base units (average character width and height) are
// `base` pixels, at the scale TwipsToDlu assumes but without rounding to whole dialog units:
// 15 twips a pixel for the nominal 6 x 13.
int TwipsToPixelsX(int twips, int base_x);
int TwipsToPixelsY(int twips, int base_y);

}  // namespace gyrovane::about
