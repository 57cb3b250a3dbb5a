/*
 * Keeps the state shared by the whole DLL: the instance handle stored at process attach, one
 * interlocked count of locks, a cached type library and a user count for two window classes. The
 * handle must be stored first, since the module path and the class registrations use it. The type
 * library is loaded from the DLL's own file on first demand and dropped when the lock count
 * returns to zero.
 */
#include "com/module.h"

#include <oleauto.h>

#include <stdexcept>

#include "com/gyrovane_idl.h"

namespace gyrovane::com {

namespace {
HINSTANCE g_instance = nullptr;
// One thread creates and releases our objects (apartment threading), but DllCanUnloadNow may
// be asked from another, so the count is interlocked.
LONG g_locks = 0;
ComPtr<ITypeLib> g_typelib;
int g_window_class_users = 0;
}  // namespace

const wchar_t kFaceWindowClass[] = L"GyrovaneFace";
const wchar_t kTimerWindowClass[] = L"GyrovaneTimer";

HINSTANCE ModuleInstance() {
  return g_instance;
}

std::wstring ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(g_instance, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) throw std::runtime_error("GetModuleFileName failed");
    // The result excludes the terminator, so a path that fits is always shorter than the buffer. A
    // result equal to the buffer size means truncation, and the buffer doubles: 260, 520, 1040.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

void LockModule() {
  InterlockedIncrement(&g_locks);
}

void UnlockModule() {
  if (InterlockedDecrement(&g_locks) == 0) {
    // Nothing of ours is alive: let the type library go too, so an unloaded DLL leaves
    // nothing behind in the process.
    g_typelib.reset();
  }
}

bool ModuleInUse() {
  // Exchanging 0 for 0 changes nothing; it serves as an atomic read.
  return InterlockedCompareExchange(&g_locks, 0, 0) != 0;
}

ComPtr<ITypeLib> TypeLib() {
  if (!g_typelib) {
    const std::wstring path = ModulePath();
    // REGKIND_NONE loads the library without writing to the registry.
    const HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, g_typelib.put());
    if (FAILED(hr)) throw std::runtime_error("the embedded type library does not load");
  }
  return g_typelib;
}

ComPtr<ITypeInfo> TypeInfoOf(REFGUID guid) {
  ComPtr<ITypeInfo> info;
  if (FAILED(TypeLib()->GetTypeInfoOfGuid(guid, info.put()))) {
    throw std::runtime_error("a type is missing from the type library");
  }
  return info;
}

void AcquireWindowClasses(WNDPROC face_proc, WNDPROC timer_proc) {
  // Only the first user registers; window procedures passed by later callers are ignored.
  if (g_window_class_users++ > 0) return;
  WNDCLASSEXW face{};
  face.cbSize = sizeof face;
  face.style = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  face.lpfnWndProc = face_proc;
  face.hInstance = g_instance;
  face.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  face.lpszClassName = kFaceWindowClass;
  WNDCLASSEXW timer{};
  timer.cbSize = sizeof timer;
  timer.lpfnWndProc = timer_proc;
  timer.hInstance = g_instance;
  timer.lpszClassName = kTimerWindowClass;
  if (RegisterClassExW(&face) == 0 || RegisterClassExW(&timer) == 0) {
    // Takes back the count added above and unregisters whichever class did succeed, so a later
    // call can start afresh.
    ReleaseWindowClasses();
    throw std::runtime_error("window classes cannot be registered");
  }
}

void ReleaseWindowClasses() {
  if (--g_window_class_users > 0) return;
  g_window_class_users = 0;
  UnregisterClassW(kFaceWindowClass, g_instance);
  UnregisterClassW(kTimerWindowClass, g_instance);
}

}  // namespace gyrovane::com

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    gyrovane::com::g_instance = instance;
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}
