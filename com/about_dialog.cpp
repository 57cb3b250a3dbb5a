#include "com/about_dialog.h"

#include <stdexcept>
#include <string_view>

#include "com/automation.h"

namespace gyrovane::com {

namespace {

// Light yellow behind the icon, as 0x00BBGGRR.
constexpr COLORREF kIconBackground = 0x0080FFFF;
constexpr WORD kButtonClass = 0x0080;
constexpr WORD kStaticClass = 0x0082;

class TemplateWriter {
 public:
  void Word(WORD w) { out_.push_back(w); }
  void Dword(DWORD d) {
    Word(LOWORD(d));
    Word(HIWORD(d));
  }
  void Text(std::wstring_view s) {
    for (wchar_t c : s) Word(static_cast<WORD>(c));
    Word(0);
  }
  void AlignDword() {
    if (out_.size() % 2 != 0) Word(0);
  }
  void Item(DWORD style, int x, int y, int cx, int cy, int id, WORD cls, std::wstring_view text) {
    AlignDword();
    Dword(style | WS_CHILD | WS_VISIBLE);
    Dword(0);
    for (int v : {x, y, cx, cy}) Word(static_cast<WORD>(static_cast<short>(v)));
    Word(static_cast<WORD>(id));
    Word(0xFFFF);
    Word(cls);
    Text(text);
    Word(0);  // no creation data
  }
  std::vector<WORD> Take() { return std::move(out_); }

 private:
  std::vector<WORD> out_;
};

int DluX(int twips) {
  return about::TwipsToDluX(twips);
}
int DluY(int twips) {
  return about::TwipsToDluY(twips);
}

const about::Element& Find(std::string_view name) {
  for (const auto& e : about::kLayout) {
    if (e.name == name) return e;
  }
  throw std::logic_error("About layout lacks an element");
}

// The dialog's base units, to place in pixels what the layout gives in twips.
SIZE BaseUnits(HWND dialog) {
  RECT r{0, 0, 4, 8};
  MapDialogRect(dialog, &r);
  return {r.right, r.bottom};
}

// The rule's lines in pixels of the dialog's client area, as the layout places them.
struct PixelLine {
  RECT area;
  COLORREF colour;
};
std::vector<PixelLine> RuleLines(HWND dialog) {
  const SIZE base = BaseUnits(dialog);
  std::vector<PixelLine> lines;
  for (const auto& e : about::kLayout) {
    if (e.kind != about::Kind::Line) continue;
    const int y = about::TwipsToPixelsY(e.place.top, base.cy);
    lines.push_back({{about::TwipsToPixelsX(e.place.left, base.cx), y,
                      about::TwipsToPixelsX(e.place.width, base.cx), y + e.thickness},
                     static_cast<COLORREF>(e.colour)});
  }
  return lines;
}

// The rule is one owner-drawn item over the lines' bounding box; it paints the lines in their
// colours and widths, which the system's etched line would not.
void PlaceRule(HWND dialog) {
  RECT box{};  // empty, which UnionRect leaves out
  for (const auto& line : RuleLines(dialog)) UnionRect(&box, &box, &line.area);
  SetWindowPos(GetDlgItem(dialog, kAboutRule), nullptr, box.left, box.top, box.right - box.left,
               box.bottom - box.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void DrawRule(HWND dialog, const DRAWITEMSTRUCT& item) {
  RECT box;
  GetWindowRect(item.hwndItem, &box);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&box), 2);
  for (const auto& line : RuleLines(dialog)) {
    RECT r = line.area;
    OffsetRect(&r, item.rcItem.left - box.left, item.rcItem.top - box.top);
    HBRUSH brush = CreateSolidBrush(line.colour);
    FillRect(item.hDC, &r, brush);
    DeleteObject(brush);
  }
}

void SetText(HWND dialog, int id, const std::u16string& text) {
  SetDlgItemTextW(dialog, id, Wide(text));
}

INT_PTR CALLBACK AboutProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      const auto& texts = *reinterpret_cast<const about::AboutTexts*>(lparam);
      SetWindowTextW(dialog, Wide(texts.caption));
      SetText(dialog, kAboutTitle, texts.title);
      SetText(dialog, kAboutVersion, texts.version);
      SetText(dialog, kAboutDescription, texts.description);
      SetText(dialog, kAboutDisclaimer, texts.disclaimer);
      // The picture box is docked to the left edge and takes its picture's width.
      RECT client;
      GetClientRect(dialog, &client);
      SetWindowPos(GetDlgItem(dialog, kAboutIcon), nullptr, 0, 0, GetSystemMetrics(SM_CXICON),
                   client.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
      PlaceRule(dialog);
      return TRUE;  // focus to the first tab stop, OK
    }
    case WM_DRAWITEM: {
      const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      if (item.CtlID == kAboutRule) {
        DrawRule(dialog, item);
        return TRUE;
      }
      if (item.CtlID != kAboutIcon) return FALSE;
      HBRUSH brush = CreateSolidBrush(kIconBackground);
      FillRect(item.hDC, &item.rcItem, brush);
      DeleteObject(brush);
      HICON icon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
      DrawIconEx(item.hDC, 0, 0, icon, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0,
                 nullptr, DI_NORMAL);
      return TRUE;
    }
    case WM_COMMAND:
      // OK, Enter (the default button), Esc and the title bar's close all end up here.
      if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, LOWORD(wparam));
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// For the dialog's lifetime the thread's other top-level windows are disabled, as a modal
// form disables the rest of its program; they are enabled again when it closes.
class ThreadWindowsDisabled {
 public:
  ThreadWindowsDisabled() {
    EnumThreadWindows(GetCurrentThreadId(), &Collect, reinterpret_cast<LPARAM>(&windows_));
    for (HWND w : windows_) EnableWindow(w, FALSE);
  }
  ~ThreadWindowsDisabled() {
    for (HWND w : windows_) {
      if (IsWindow(w)) EnableWindow(w, TRUE);
    }
  }
  ThreadWindowsDisabled(const ThreadWindowsDisabled&) = delete;
  ThreadWindowsDisabled& operator=(const ThreadWindowsDisabled&) = delete;

 private:
  static BOOL CALLBACK Collect(HWND w, LPARAM list) {
    if (IsWindowVisible(w) && IsWindowEnabled(w)) {
      reinterpret_cast<std::vector<HWND>*>(list)->push_back(w);
    }
    return TRUE;
  }
  std::vector<HWND> windows_;
};

// A hidden window that owns the dialog only so that the dialog gets no task-bar button; the
// host's windows never own it.
class HiddenOwner {
 public:
  explicit HiddenOwner(HINSTANCE instance)
      : hwnd_(CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance,
                              nullptr)) {}
  ~HiddenOwner() {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }
  HiddenOwner(const HiddenOwner&) = delete;
  HiddenOwner& operator=(const HiddenOwner&) = delete;
  HWND get() const { return hwnd_; }

 private:
  HWND hwnd_;
};

}  // namespace

std::vector<WORD> BuildAboutTemplate() {
  TemplateWriter t;
  const about::Rect client = Find("dlgAbout").place;
  // Fixed border, caption with a close box, no minimise or maximise box.
  t.Dword(DS_SETFONT | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
  t.Dword(0);
  const WORD count_position = 4;  // cdit, patched below
  t.Word(0);
  t.Word(0);  // x
  t.Word(0);  // y
  t.Word(static_cast<WORD>(DluX(client.width)));
  t.Word(static_cast<WORD>(DluY(client.height)));
  t.Word(0);    // no menu
  t.Word(0);    // the standard dialog class
  t.Text(L"");  // caption: set when it loads
  t.Word(8);
  t.Text(L"MS Shell Dlg");

  WORD items = 0;
  auto item = [&](const about::Rect& r, DWORD style, int id, WORD cls, std::wstring_view text) {
    t.Item(style, DluX(r.left), DluY(r.top), DluX(r.width), DluY(r.height), id, cls, text);
    ++items;
  };
  // The button comes first, so it is first in the tab order and has the focus.
  item(Find("cmdOK").place, BS_DEFPUSHBUTTON | WS_TABSTOP, kAboutOk, kButtonClass, L"OK");
  item(Find("picIcon").place, SS_OWNERDRAW, kAboutIcon, kStaticClass, L"");
  item(Find("lblTitle").place, SS_CENTER | SS_NOPREFIX, kAboutTitle, kStaticClass, L"");
  item(Find("lblVersion").place, SS_CENTER | SS_NOPREFIX, kAboutVersion, kStaticClass, L"");
  item(Find("lblDescription").place, SS_CENTER | SS_NOPREFIX, kAboutDescription, kStaticClass, L"");
  item(Find("lblDisclaimer").place, SS_LEFT | SS_NOPREFIX, kAboutDisclaimer, kStaticClass, L"");

  // The rule: placed and drawn in pixels when the dialog loads.
  item({0, 0, 0, 0}, SS_OWNERDRAW, kAboutRule, kStaticClass, L"");

  std::vector<WORD> out = t.Take();
  out[count_position] = items;
  return out;
}

void ShowAboutDialog(HINSTANCE instance, const about::AboutTexts& texts) {
  const std::vector<WORD> dialog = BuildAboutTemplate();
  HiddenOwner owner(instance);
  ThreadWindowsDisabled disabled;
  DialogBoxIndirectParamW(instance, reinterpret_cast<LPCDLGTEMPLATEW>(dialog.data()), owner.get(),
                          &AboutProc, reinterpret_cast<LPARAM>(&texts));
}

}  // namespace gyrovane::com
