// CPU time of this process while the ActiveX control waits: INSOpen waiting 2 s for a sensor
// that never answers, and a stream at I500 (500 records a second) pumped by a message loop that
// sleeps in MsgWaitForMultipleObjectsEx, as a form's loop does. The sensor is the test D2XX
// library next to this program, steered through its GvFake_Control export. The control comes
// from the registered class by its ProgID, or, given the path of Gyrovane.ocx, straight from
// that DLL (no registration needed).
//
//   gyrovane_com_wait_cpu.exe [STREAM-SECONDS [PATH-TO-Gyrovane.ocx]]
#include <windows.h>
// The other system headers need windows.h first.
#include <ocidl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "com/com_ptr.h"
#include "com/gyrovane_idl.h"

namespace {

using gyrovane::com::ComPtr;

std::wstring ProgramDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L'\\') + 1);
}

[[noreturn]] void Fail(const char* what) {
  std::printf("com_wait_cpu: %s\n", what);
  std::fflush(stdout);
  std::exit(1);
}

// The test D2XX library: the same module the control loads from this program's directory.
using ControlFn = int(WINAPI*)(const char*);
using QueryFn = long long(WINAPI*)(const char*);
struct Sensor {
  ControlFn control;
  QueryFn query;
};
Sensor LoadSensor() {
  const std::wstring dll = ProgramDirectory() + L"FTD2XX.dll";
  HMODULE m = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (m == nullptr) Fail("the test D2XX library is not next to this program");
  auto control =
      reinterpret_cast<ControlFn>(reinterpret_cast<void*>(GetProcAddress(m, "GvFake_Control")));
  auto query =
      reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(m, "GvFake_Query")));
  if (control == nullptr || query == nullptr)
    Fail("the test D2XX library lacks its steering exports");
  return {control, query};
}

ComPtr<_Gyrovane> NewControl(const wchar_t* ocx) {
  ComPtr<_Gyrovane> control;
  if (ocx == nullptr) {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(L"GyrovaneLib.Gyrovane", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__Gyrovane,
                                control.put_void()))) {
      Fail("cannot create GyrovaneLib.Gyrovane (is the control registered?)");
    }
  } else {
    HMODULE m = LoadLibraryExW(ocx, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    auto get = m == nullptr ? nullptr
                            : reinterpret_cast<GetClassObjectFn>(
                                  reinterpret_cast<void*>(GetProcAddress(m, "DllGetClassObject")));
    ComPtr<IClassFactory> factory;
    if (get == nullptr || FAILED(get(CLSID_Gyrovane, IID_IClassFactory, factory.put_void())) ||
        FAILED(factory->CreateInstance(nullptr, IID__Gyrovane, control.put_void()))) {
      Fail("cannot create the control from the DLL");
    }
  }
  ComPtr<IPersistStreamInit> persist;
  if (FAILED(control->QueryInterface(IID_IPersistStreamInit, persist.put_void())) ||
      FAILED(persist->InitNew())) {
    Fail("InitNew failed");
  }
  return control;
}

// User plus kernel time of this process, and the wall clock, in 100 ns units.
struct Times {
  ULONGLONG cpu = 0;
  ULONGLONG wall = 0;
};

ULONGLONG Ticks(const FILETIME& t) {
  return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

Times Now() {
  FILETIME created, exited, kernel, user, wall;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  GetSystemTimeAsFileTime(&wall);
  return {Ticks(kernel) + Ticks(user), Ticks(wall)};
}

void Report(const char* what, const Times& from, const Times& to) {
  const double cpu = static_cast<double>(to.cpu - from.cpu) / 1e7;
  const double wall = static_cast<double>(to.wall - from.wall) / 1e7;
  std::printf("%s: %.2f%% of one core over %.1f s\n", what, 100.0 * cpu / wall, wall);
  std::fflush(stdout);
}

// The host's own loop: sleeps until a message or input arrives, then dispatches all of them.
void PumpFor(DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(end - now), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

LONG Open(_Gyrovane* c) {
  BSTR serial = SysAllocString(L"GV000001");
  LONG result = -1;
  const HRESULT hr = c->INSOpen(serial, &result);
  SysFreeString(serial);
  return SUCCEEDED(hr) ? result : -1;
}

bool Succeeded(HRESULT hr, VARIANT* v) {
  const bool ok = SUCCEEDED(hr) && v->vt == VT_I2 && v->iVal == 0;
  VariantClear(v);
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int stream_s = argc > 1 ? _wtoi(argv[1]) : 10;
  const wchar_t* ocx = argc > 2 ? argv[2] : nullptr;
  if (stream_s <= 0) Fail("usage: gyrovane_com_wait_cpu.exe [STREAM-SECONDS [PATH-TO-OCX]]");
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) Fail("CoInitializeEx failed");
  const Sensor sensor = LoadSensor();
  if (sensor.control("reset") != 0 || sensor.control("interleave 0") != 0) {
    Fail("the test D2XX library refused its set-up");
  }
  {
    ComPtr<_Gyrovane> c = NewControl(ocx);

    sensor.control("ignore-settings on");
    Times from = Now();
    if (Open(c.get()) != 1) Fail("INSOpen did not time out");
    Report("open wait", from, Now());

    sensor.control("ignore-settings off");
    if (Open(c.get()) != 0) Fail("INSOpen failed");
    VARIANT v;
    VariantInit(&v);
    from = Now();
    if (!Succeeded(c->INSStart(&v), &v)) Fail("INSStart failed");
    PumpFor(static_cast<DWORD>(stream_s) * 1000);
    if (!Succeeded(c->INSClose(&v), &v)) Fail("INSClose failed");
    const Times to = Now();
    const long long records = sensor.query("records-sent");
    if (records <= 0) Fail("the sensor sent no record");
    Report("streaming at I500 (500 records a second)", from, to);
    std::printf("  (%lld records sent)\n", records);
  }
  // The baseline of any window that ticks: the same loop with only a 10 ms timer.
  const UINT_PTR timer = SetTimer(nullptr, 0, 10, nullptr);
  const Times from = Now();
  PumpFor(2000);
  Report("for scale: a 10 ms timer alone", from, Now());
  KillTimer(nullptr, timer);
  std::printf("(this process only: under Wine, wineserver's own CPU time is not included)\n");
  CoUninitialize();
  return 0;
}
