/*
 * Polls the top-level windows for dialogs on a worker thread that the constructor starts and the
 * destructor stops and joins. A scan turns a new visible dialog into a CapturedDialog, queues it
 * under the lock and only then posts the OK click, so code that resumes when the dialog closes
 * finds the capture waiting in Take. The list of handled windows is used by the worker alone; the
 * queue is shared and needs the lock.
 */
#include "tests/com/dialog_watcher.h"

#include <algorithm>
#include <utility>

namespace gyrovane::comtest {

namespace {

// The static item that holds a message box's text.
constexpr int kMessageBoxTextId = 0xFFFF;

std::wstring TextOf(HWND w) {
  wchar_t buf[2048];
  const int n = GetWindowTextW(w, buf, 2048);
  return std::wstring(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Appends one entry to each item vector per child, so index i means the same child in all of them;
// the Count methods rely on that.
BOOL CALLBACK CollectChild(HWND child, LPARAM param) {
  auto* d = reinterpret_cast<CapturedDialog*>(param);
  d->items.push_back(TextOf(child));
  d->item_ids.push_back(GetDlgCtrlID(child));
  wchar_t cls[64];
  const int n = GetClassNameW(child, cls, 64);
  d->item_classes.emplace_back(cls, n > 0 ? static_cast<std::size_t>(n) : 0);
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(child, GWL_STYLE));
  d->item_styles.push_back(style);
  // Style bits depend on the class: 3 is SS_ICON for a static but BS_AUTOCHECKBOX for a button, so
  // the class is checked first.
  d->item_icons.push_back(_wcsicmp(d->item_classes.back().c_str(), L"Static") == 0 &&
                          (style & SS_TYPEMASK) == SS_ICON &&
                          SendMessageW(child, STM_GETICON, 0, 0) != 0);
  return TRUE;
}

// Reads back the dialog's client area once, as it stands.
void ReadClientArea(HWND dialog, CapturedDialog* d) {
  RECT client;
  GetClientRect(dialog, &client);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = client.right;
  bi.bmiHeader.biHeight = -client.bottom;  // top-down rows
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bmp == nullptr) {
    DeleteDC(dc);
    return;
  }
  HGDIOBJ old = SelectObject(dc, bmp);
  HDC shown = GetDC(dialog);
  BitBlt(dc, 0, 0, client.right, client.bottom, shown, 0, 0, SRCCOPY);
  ReleaseDC(dialog, shown);
  // GDI may batch the copy, which must be finished before the bits are read directly.
  GdiFlush();
  d->width = client.right;
  d->height = client.bottom;
  const auto* px = static_cast<const DWORD*>(bits);
  d->pixels.resize(static_cast<std::size_t>(d->width) * static_cast<std::size_t>(d->height));
  for (std::size_t i = 0; i < d->pixels.size(); ++i) {
    // A DIB pixel is 0x00RRGGBB and a COLORREF 0x00BBGGRR: 0x00FF8000 becomes 0x000080FF.
    d->pixels[i] = RGB((px[i] >> 16) & 0xFF, (px[i] >> 8) & 0xFF, px[i] & 0xFF);
  }
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
}

// Reads back the dialog's client area as the dialog shows it, its items and their frames
// included, after having it paint itself. Its own thread paints it too, inside its modal loop,
// and a read taken while that paint is half done (one line of the rule drawn, the other not
// yet) is no picture of the dialog: read until two reads a little apart agree.
void CaptureClientArea(HWND dialog, CapturedDialog* d) {
  RedrawWindow(dialog, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
  ReadClientArea(dialog, d);
  // Ends after 50 more reads, about a second of sleeping, and keeps the latest one even if no two
  // agreed.
  for (int attempt = 0; attempt < 50; ++attempt) {
    Sleep(20);
    CapturedDialog again;
    ReadClientArea(dialog, &again);
    const bool same =
        again.width == d->width && again.height == d->height && again.pixels == d->pixels;
    d->width = again.width;
    d->height = again.height;
    d->pixels = std::move(again.pixels);
    if (same) return;
  }
}

}  // namespace

// In a capture 100 pixels wide, x 3 and y 2 give index 203. Without a capture the width is 0, so
// every point gives CLR_INVALID.
COLORREF CapturedDialog::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return CLR_INVALID;
  return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(x)];
}

int CapturedDialog::CountVisible(const wchar_t* cls) const {
  int n = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if ((item_styles[i] & WS_VISIBLE) != 0 && _wcsicmp(item_classes[i].c_str(), cls) == 0) ++n;
  }
  return n;
}

int CapturedDialog::CountVisibleIcons() const {
  int n = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if ((item_styles[i] & WS_VISIBLE) != 0 && item_icons[i]) ++n;
  }
  return n;
}

// The event and the lock must exist before the thread starts, since Run uses both.
DialogWatcher::DialogWatcher(DWORD thread)
    : thread_(thread), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  InitializeCriticalSection(&lock_);
  worker_ = CreateThread(nullptr, 0, &Run, this, 0, nullptr);
}

// The worker uses the event, the lock and both vectors, so it must have ended before they go.
DialogWatcher::~DialogWatcher() {
  SetEvent(stop_);
  WaitForSingleObject(worker_, INFINITE);
  CloseHandle(worker_);
  CloseHandle(stop_);
  DeleteCriticalSection(&lock_);
}

std::vector<CapturedDialog> DialogWatcher::Take() {
  EnterCriticalSection(&lock_);
  std::vector<CapturedDialog> out;
  out.swap(captured_);
  LeaveCriticalSection(&lock_);
  return out;
}

// Goes through Take, so dialogs without a message are dropped from the queue too.
std::vector<std::wstring> DialogWatcher::TakeMessages() {
  std::vector<std::wstring> out;
  for (auto& d : Take()) {
    if (!d.message.empty()) out.push_back(d.message);
  }
  return out;
}

DWORD WINAPI DialogWatcher::Run(void* self) {
  auto* w = static_cast<DialogWatcher*>(self);
  while (WaitForSingleObject(w->stop_, 5) == WAIT_TIMEOUT) w->Scan();
  return 0;
}

void DialogWatcher::Scan() {
  // Windows can reuse a handle, so closed windows are forgotten; otherwise a later dialog with the
  // same handle would be skipped.
  std::erase_if(handled_, [](HWND w) { return !IsWindow(w); });
  for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"#32770", nullptr)) != nullptr;) {
    if (!IsWindowVisible(w)) continue;
    if (thread_ != 0 && GetWindowThreadProcessId(w, nullptr) != thread_) continue;
    if (std::find(handled_.begin(), handled_.end(), w) != handled_.end()) continue;
    // The click is only posted, so the dialog can still be there at the next scan; this mark
    // prevents a second capture.
    handled_.push_back(w);

    CapturedDialog d;
    d.caption = TextOf(w);
    d.style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
    d.has_owner = GetWindow(w, GW_OWNER) != nullptr;
    if (HWND text = GetDlgItem(w, kMessageBoxTextId)) d.message = TextOf(text);
    EnumChildWindows(w, &CollectChild, reinterpret_cast<LPARAM>(&d));
    // 4 by 8 dialog units are one base unit each way: with base units of 6 x 13 this maps to 6 x
    // 13 pixels.
    RECT base{0, 0, 4, 8};
    MapDialogRect(w, &base);
    d.base_units = {base.right, base.bottom};
    if (capture_pixels_) CaptureClientArea(w, &d);
    EnterCriticalSection(&lock_);
    captured_.push_back(std::move(d));
    LeaveCriticalSection(&lock_);
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  }
}

}  // namespace gyrovane::comtest
