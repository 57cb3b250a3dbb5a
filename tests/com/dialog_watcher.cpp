#include "tests/com/dialog_watcher.h"

#include <algorithm>

namespace gyrovane::comtest {

namespace {

// The static item that holds a message box's text.
constexpr int kMessageBoxTextId = 0xFFFF;

std::wstring TextOf(HWND w) {
  wchar_t buf[2048];
  const int n = GetWindowTextW(w, buf, 2048);
  return std::wstring(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

BOOL CALLBACK CollectChild(HWND child, LPARAM param) {
  auto* d = reinterpret_cast<CapturedDialog*>(param);
  d->items.push_back(TextOf(child));
  d->item_ids.push_back(GetDlgCtrlID(child));
  wchar_t cls[64];
  const int n = GetClassNameW(child, cls, 64);
  d->item_classes.emplace_back(cls, n > 0 ? static_cast<std::size_t>(n) : 0);
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(child, GWL_STYLE));
  d->item_styles.push_back(style);
  d->item_icons.push_back(_wcsicmp(d->item_classes.back().c_str(), L"Static") == 0 &&
                          (style & SS_TYPEMASK) == SS_ICON &&
                          SendMessageW(child, STM_GETICON, 0, 0) != 0);
  return TRUE;
}

}  // namespace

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

DialogWatcher::DialogWatcher(DWORD thread)
    : thread_(thread), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  InitializeCriticalSection(&lock_);
  worker_ = CreateThread(nullptr, 0, &Run, this, 0, nullptr);
}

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
  std::erase_if(handled_, [](HWND w) { return !IsWindow(w); });
  for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"#32770", nullptr)) != nullptr;) {
    if (!IsWindowVisible(w)) continue;
    if (thread_ != 0 && GetWindowThreadProcessId(w, nullptr) != thread_) continue;
    if (std::find(handled_.begin(), handled_.end(), w) != handled_.end()) continue;
    handled_.push_back(w);

    CapturedDialog d;
    d.caption = TextOf(w);
    d.style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
    d.has_owner = GetWindow(w, GW_OWNER) != nullptr;
    if (HWND text = GetDlgItem(w, kMessageBoxTextId)) d.message = TextOf(text);
    EnumChildWindows(w, &CollectChild, reinterpret_cast<LPARAM>(&d));
    EnterCriticalSection(&lock_);
    captured_.push_back(std::move(d));
    LeaveCriticalSection(&lock_);
    PostMessageW(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  }
}

}  // namespace gyrovane::comtest
