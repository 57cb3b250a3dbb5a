// Dismisses dialogs as a user would, and remembers what they said: a thread looks for visible
// dialog windows (message boxes and the About box), reads their caption and texts, and presses
// OK. The code that showed the dialog is blocked in its modal loop meanwhile and goes on when
// the dialog closes.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

namespace gyrovane::comtest {

struct CapturedDialog {
  std::wstring caption;
  std::wstring message;             // a message box's text (its static item 0xFFFF), else empty
  std::vector<std::wstring> items;  // the texts of all child windows, in creation order
  std::vector<int> item_ids;
  std::vector<std::wstring> item_classes;
  std::vector<DWORD> item_styles;  // WS_VISIBLE tells the shown ones
  std::vector<bool> item_icons;    // a static that holds an icon
  // Visible child windows of the class.
  int CountVisible(const wchar_t* cls) const;
  // Visible icons (a message box's icon item exists even when the box shows none).
  int CountVisibleIcons() const;
  DWORD style = 0;
  bool has_owner = false;
  // The client area as the dialog shows it (only when the watcher was asked to capture
  // pixels): 0x00BBGGRR, row by row from the top.
  int width = 0, height = 0;
  std::vector<COLORREF> pixels;
  COLORREF Pixel(int x, int y) const;
  // The dialog's base units in pixels (its average character's width and height).
  SIZE base_units{};
};

class DialogWatcher {
 public:
  // `thread`: only dialogs of that thread; 0: of any process on the desktop.
  explicit DialogWatcher(DWORD thread = GetCurrentThreadId());
  ~DialogWatcher();
  DialogWatcher(const DialogWatcher&) = delete;
  DialogWatcher& operator=(const DialogWatcher&) = delete;

  // From now on, also read back each dialog's client area into CapturedDialog::pixels.
  void CapturePixels() { capture_pixels_ = true; }
  // Everything captured since the last call.
  std::vector<CapturedDialog> Take();
  // Only the message boxes' texts.
  std::vector<std::wstring> TakeMessages();

 private:
  static DWORD WINAPI Run(void* self);
  void Scan();

  DWORD thread_;
  std::atomic<bool> capture_pixels_ = false;
  HANDLE stop_;
  HANDLE worker_ = nullptr;
  CRITICAL_SECTION lock_;
  std::vector<CapturedDialog> captured_;
  std::vector<HWND> handled_;
};

}  // namespace gyrovane::comtest
