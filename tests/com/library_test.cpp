// The control against the sensor library it loads: every set-up call of an open failing in
// turn, a failing open, and a library that lacks a function. In the 32-bit build these are the
// calls that cross the library's stdcall boundary, so a wrong calling convention or a decorated
// name shows here as a crash, a lost status or a refused library.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/com/container.h"
#include "tests/com/dialog_watcher.h"
#include "tests/com/test_runner.h"

namespace gyrovane::comtest {
namespace {

constexpr DISPID kINSError = 1;

FakeSensor& Sensor() {
  static FakeSensor sensor;
  return sensor;
}

void Fresh() {
  REQUIRE(Sensor().Control("reset") == 0);
}

LONG Open(_Gyrovane* c, const wchar_t* serial) {
  BSTR b = SysAllocString(serial);
  LONG result = -1;
  const HRESULT hr = c->INSOpen(b, &result);
  SysFreeString(b);
  return SUCCEEDED(hr) ? result : -100;
}

int Close(_Gyrovane* c) {
  VARIANT v;
  VariantInit(&v);
  c->INSClose(&v);
  return v.vt == VT_I2 ? v.iVal : -100;
}

std::wstring Serial(_Gyrovane* c) {
  BSTR b = nullptr;
  c->get_INSSerialNumber(&b);
  std::wstring s = b != nullptr ? b : L"";
  SysFreeString(b);
  return s;
}

std::vector<LONG> ErrorNumbers(const EventSink& sink) {
  std::vector<LONG> numbers;
  for (const FiredEvent& e : sink.events) {
    if (e.id == kINSError) numbers.push_back(e.number);
  }
  return numbers;
}

TEST_CASE(Library, EachFailingSetUpCallIsReportedAndTheOpenGoesOn) {
  // A status of its own for each call, so a report from the wrong call shows.
  struct Step {
    const char* op;
    LONG status;
  };
  const Step steps[] = {{"Purge", 4},          {"SetDivisor", 7},   {"SetDataCharacteristics", 6},
                        {"SetFlowControl", 5}, {"SetTimeouts", 17}, {"SetRts", 18}};
  for (const Step& step : steps) {
    CaseNote note(std::string(step.op) + " fails with " + std::to_string(step.status));
    Fresh();
    DialogWatcher boxes;
    auto c = NewInitialisedControl();
    auto sink = EventSink::New();
    Advised advised(c.get(), DIID___Gyrovane, sink.get());
    const std::string command = std::string("fail ") + step.op + " " + std::to_string(step.status);
    REQUIRE(Sensor().Control(command.c_str()) == 0);
    // The sensor still answers the settings request that ends the open.
    CHECK_EQ(Open(c.get(), L"GV000001"), 0);
    CHECK_EQ(ErrorNumbers(*sink.get()), (std::vector<LONG>{0, step.status}));
    CHECK_EQ(Sensor().Query("open"), 1);
    CHECK_EQ(Close(c.get()), 0);
    CHECK_EQ(Sensor().Query("open"), 0);
    CHECK(boxes.Take().empty());
  }
}

TEST_CASE(Library, FailingOpenIsAnOpenErrorAndLeavesNothingBehind) {
  Fresh();
  DialogWatcher boxes;
  auto c = NewInitialisedControl();
  auto sink = EventSink::New();
  Advised advised(c.get(), DIID___Gyrovane, sink.get());
  REQUIRE(Sensor().Control("fail OpenEx 3") == 0);
  CHECK_EQ(Open(c.get(), L"GV000001"), 1);
  CHECK_EQ(Serial(c.get()), std::wstring(L"No Sensor"));
  CHECK_EQ(boxes.TakeMessages(), std::vector<std::wstring>{L"Open error of: GV000001"});
  CHECK(ErrorNumbers(*sink.get()).empty());
  // The next open of the same control reaches the sensor.
  CHECK_EQ(Open(c.get(), L"GV000001"), 0);
  CHECK_EQ(Sensor().Query("open"), 1);
  CHECK_EQ(Close(c.get()), 0);
  CHECK(boxes.Take().empty());
}

// The test scripts run this case twice: next to the complete library, and on its own next to
// the one built without FT_SetDivisor. The control binds every function before it touches a
// device, so the incomplete library is refused with the device never opened.
TEST_CASE(Library, OpenBindsEveryFunctionOrTouchesNothing) {
  Fresh();
  HMODULE library = GetModuleHandleW(L"FTD2XX.dll");
  REQUIRE(library != nullptr);
  const bool lacking = GetProcAddress(library, "FT_SetDivisor") == nullptr;
  std::printf("  the library next to this program %s\n",
              lacking ? "lacks FT_SetDivisor" : "is complete");
  DialogWatcher boxes;
  auto c = NewInitialisedControl();
  auto sink = EventSink::New();
  Advised advised(c.get(), DIID___Gyrovane, sink.get());
  if (lacking) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      CHECK_EQ(Open(c.get(), L"GV000001"), 1);
      CHECK_EQ(Serial(c.get()), std::wstring(L"No Sensor"));
      CHECK_EQ(boxes.TakeMessages(), std::vector<std::wstring>{L"Open error of: GV000001"});
    }
    CHECK(ErrorNumbers(*sink.get()).empty());
    CHECK_EQ(Sensor().Query("open-calls"), 0);
    CHECK_EQ(Sensor().Query("commands"), 0);
  } else {
    CHECK_EQ(Open(c.get(), L"GV000001"), 0);
    CHECK_EQ(Sensor().Query("open"), 1);
    CHECK_EQ(Close(c.get()), 0);
    CHECK(boxes.Take().empty());
  }
}

}  // namespace
}  // namespace gyrovane::comtest
