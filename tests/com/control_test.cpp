// The registered control driven as a container drives it: through its vtable, through
// IDispatch by name, with an event sink, a property-changed sink and a client site, and with
// the test D2XX library ("GV000001") next to this program as its sensor. Message boxes are
// answered by a DialogWatcher, which keeps their texts.
#include <array>
#include <string>

#include "com/automation.h"
#include "control/gyrovane.h"
#include "tests/com/container.h"
#include "tests/com/dialog_watcher.h"
#include "tests/com/test_runner.h"

namespace gyrovane::comtest {
namespace {

constexpr DISPID kINSError = 1, kINSDataReceived = 2, kINSLabel = 3;
constexpr LONG kRed = 255, kGreen = 65280, kYellow = 65535;
constexpr HRESULT kInvalidCall = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, 5);
constexpr HRESULT kOverflow = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, 6);

using Getter = HRESULT (STDMETHODCALLTYPE _Gyrovane::*)(LONG*);
using Putter = HRESULT (STDMETHODCALLTYPE _Gyrovane::*)(LONG);
struct FieldAccess {
  const wchar_t* name;
  Getter get;
  Putter put;
};
#define GV_FIELD(N)                                  \
  FieldAccess {                                      \
    L## #N, &_Gyrovane::get_##N, &_Gyrovane::put_##N \
  }
const std::array<FieldAccess, 32> kFields = {
    GV_FIELD(GYROX),          GV_FIELD(GYROY),          GV_FIELD(GYROZ),
    GV_FIELD(ACCELX),         GV_FIELD(ACCELY),         GV_FIELD(ACCELZ),
    GV_FIELD(TEMP),           GV_FIELD(ZERO_GYRO_X),    GV_FIELD(ZERO_GYRO_Y),
    GV_FIELD(ZERO_GYRO_Z),    GV_FIELD(ZERO_ACCEL_X),   GV_FIELD(ZERO_ACCEL_Y),
    GV_FIELD(ZERO_ACCEL_Z),   GV_FIELD(GAIN_GYRO_X),    GV_FIELD(GAIN_GYRO_Y),
    GV_FIELD(GAIN_GYRO_Z),    GV_FIELD(GAIN_ACCEL_X),   GV_FIELD(GAIN_ACCEL_Y),
    GV_FIELD(GAIN_ACCEL_Z),   GV_FIELD(TCZERO_GYRO_X),  GV_FIELD(TCZERO_GYRO_Y),
    GV_FIELD(TCZERO_GYRO_Z),  GV_FIELD(TCZERO_ACCEL_X), GV_FIELD(TCZERO_ACCEL_Y),
    GV_FIELD(TCZERO_ACCEL_Z), GV_FIELD(TCGAIN_GYRO_X),  GV_FIELD(TCGAIN_GYRO_Y),
    GV_FIELD(TCGAIN_GYRO_Z),  GV_FIELD(TCGAIN_ACCEL_X), GV_FIELD(TCGAIN_ACCEL_Y),
    GV_FIELD(TCGAIN_ACCEL_Z), GV_FIELD(lngMaxQueue),
};
#undef GV_FIELD

LONG Get(_Gyrovane* c, Getter g) {
  LONG v = -12345;
  (c->*g)(&v);
  return v;
}

LONG BackColor(_Gyrovane* c) {
  LONG v = -1;
  c->get_BackColor(&v);
  return v;
}

std::wstring Serial(_Gyrovane* c) {
  BSTR b = nullptr;
  c->get_INSSerialNumber(&b);
  std::wstring s = b != nullptr ? b : L"";
  SysFreeString(b);
  return s;
}

LONG Open(_Gyrovane* c, const wchar_t* serial) {
  BSTR b = SysAllocString(serial);
  LONG result = -1;
  const HRESULT hr = c->INSOpen(b, &result);
  SysFreeString(b);
  return SUCCEEDED(hr) ? result : -100;
}

// The VT_I2 value of a result variant; -100 for an empty one, -200 for anything else.
int Short(const VARIANT& v) {
  if (v.vt == VT_EMPTY) return -100;
  return v.vt == VT_I2 ? v.iVal : -200;
}

int Start(_Gyrovane* c) {
  VARIANT v;
  VariantInit(&v);
  c->INSStart(&v);
  return Short(v);
}

int Close(_Gyrovane* c) {
  VARIANT v;
  VariantInit(&v);
  c->INSClose(&v);
  return Short(v);
}

// Every case starts with fresh simulated sensors.
FakeSensor& Sensor() {
  static FakeSensor sensor;
  return sensor;
}

void Fresh() {
  REQUIRE(Sensor().Control("reset") == 0);
}

// --- Creation ----------------------------------------------------------------------------------

TEST_CASE(Creation, NewInstanceHasItsDefaults) {
  Fresh();
  DialogWatcher boxes;
  auto c = NewInitialisedControl();
  CHECK_EQ(Serial(c.get()), std::wstring());
  CHECK_EQ(BackColor(c.get()), kRed);
  auto gain = static_cast<::enuINSGain>(7);
  auto filter = static_cast<::enuINSFilter>(3);
  LONG interleave = -1;
  c->get_INSGain(&gain);
  c->get_INSFilter(&filter);
  c->get_INSInterleave(&interleave);
  CHECK_EQ(static_cast<int>(gain), 0);
  CHECK_EQ(static_cast<int>(filter), 0);
  CHECK_EQ(interleave, 0);
  for (const auto& f : kFields) CHECK_EQ(Get(c.get(), f.get), 0);
  CHECK_EQ(DrawnColour(c.get()), static_cast<COLORREF>(kRed));
  CHECK(boxes.Take().empty());
}

TEST_CASE(Creation, WithoutInitNewBackColorIsZeroWhileTheFaceIsRed) {
  // As a script host creates it: no container, no persistence call.
  auto c = NewControl();
  CHECK_EQ(BackColor(c.get()), 0);
  CHECK_EQ(DrawnColour(c.get()), static_cast<COLORREF>(kRed));
}

// --- The interface's shape ----------------------------------------------------------------------

TEST_CASE(Dispatch, EveryFieldByNameIsTheFieldOfTheVtable) {
  auto c = NewInitialisedControl();
  IDispatch* d = c.get();
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    // The test's table follows the core's order, which is the interface's.
    CHECK(std::u16string_view(reinterpret_cast<const char16_t*>(kFields[i].name)) ==
          Gyrovane::kPublicFields[i].name);
    REQUIRE_OK(PutByName(d, kFields[i].name, Long(1000 + static_cast<LONG>(i))));
  }
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const LONG expected = 1000 + static_cast<LONG>(i);
    CHECK_EQ(Get(c.get(), kFields[i].get), expected);
    VARIANT v;
    REQUIRE_OK(GetByName(d, kFields[i].name, &v));
    CHECK_EQ(v.vt, VT_I4);
    CHECK_EQ(v.lVal, expected);
    // And the vtable's put lands in the same field.
    (c.get()->*kFields[i].put)(-expected);
    REQUIRE_OK(GetByName(d, kFields[i].name, &v));
    CHECK_EQ(v.lVal, -expected);
  }
}

TEST_CASE(Dispatch, MembersHaveTheirIdsAndTheClassItsEvents) {
  auto c = NewControl();
  IDispatch* d = c.get();
  CHECK_EQ(IdOf(d, L"ShowAboutBox"), -552);
  const wchar_t* methods[] = {L"SetParameters",    L"INSOpen",         L"INSStart",
                              L"INSClose",         L"setINSGain",      L"setINSFilter",
                              L"setINSInterleave", L"INSSerialNumber", L"INSFilter",
                              L"INSInterleave",    L"INSGain",         L"BackColor"};
  std::vector<DISPID> ids;
  for (const auto& f : kFields) ids.push_back(IdOf(d, f.name));
  for (const wchar_t* m : methods) ids.push_back(IdOf(d, m));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    CHECK(ids[i] != DISPID_UNKNOWN);
    for (std::size_t j = 0; j < i; ++j) CHECK(ids[i] != ids[j]);
  }
  // The read-only properties refuse a put.
  CHECK(PutByName(d, L"BackColor", Long(1)) != S_OK);
  CHECK(PutByName(d, L"INSSerialNumber", Text(L"x")) != S_OK);

  auto info = c.as<IProvideClassInfo2>(IID_IProvideClassInfo2);
  REQUIRE(info);
  GUID source{};
  REQUIRE_OK(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source));
  CHECK(source == DIID___Gyrovane);
  ComPtr<ITypeInfo> cls;
  REQUIRE_OK(info->GetClassInfo(cls.put()));
  TYPEATTR* attr = nullptr;
  REQUIRE_OK(cls->GetTypeAttr(&attr));
  CHECK(attr->guid == CLSID_Gyrovane);
  CHECK_EQ(attr->cImplTypes, 2);
  CHECK((attr->wTypeFlags & TYPEFLAG_FCONTROL) != 0);
  cls->ReleaseTypeAttr(attr);
}

TEST_CASE(ConnectionPoints, ListedFoundAndChecked) {
  auto c = NewControl();
  auto cpc = c.as<IConnectionPointContainer>(IID_IConnectionPointContainer);
  REQUIRE(cpc);
  ComPtr<IEnumConnectionPoints> e;
  REQUIRE_OK(cpc->EnumConnectionPoints(e.put()));
  std::vector<IID> iids;
  IConnectionPoint* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) {
    IID iid{};
    p->GetConnectionInterface(&iid);
    iids.push_back(iid);
    p->Release();
  }
  REQUIRE(iids.size() == 2);
  CHECK(iids[0] == DIID___Gyrovane);
  CHECK(iids[1] == IID_IPropertyNotifySink);

  ComPtr<IConnectionPoint> events;
  REQUIRE_OK(cpc->FindConnectionPoint(DIID___Gyrovane, events.put()));
  ComPtr<IConnectionPoint> unknown;
  CHECK_EQ(cpc->FindConnectionPoint(IID_IStream, unknown.put()), CONNECT_E_NOCONNECTION);
  // A sink that is no event sink is refused; an unknown cookie is refused.
  auto bag = PropertyBag::New();
  DWORD cookie = 0;
  CHECK_EQ(events->Advise(bag.get(), &cookie), CONNECT_E_CANNOTCONNECT);
  CHECK_EQ(events->Unadvise(4711), CONNECT_E_NOCONNECTION);
  auto sink = EventSink::New();
  REQUIRE_OK(events->Advise(sink.get(), &cookie));
  ComPtr<IEnumConnections> connections;
  REQUIRE_OK(events->EnumConnections(connections.put()));
  CONNECTDATA data{};
  REQUIRE(connections->Next(1, &data, nullptr) == S_OK);
  CHECK_EQ(data.dwCookie, cookie);
  data.pUnk->Release();
  CHECK_EQ(connections->Next(1, &data, nullptr), S_FALSE);
  REQUIRE_OK(events->Unadvise(cookie));
  connections.reset();
  CHECK_EQ(sink->refs(), 1);
}

// --- A whole session ----------------------------------------------------------------------------

TEST_CASE(Session, OpenStreamCloseThroughTheVtable) {
  Fresh();
  DialogWatcher boxes;
  auto c = NewInitialisedControl();
  auto sink = EventSink::New();
  {
    Advised advised(c.get(), DIID___Gyrovane, sink.get());
    REQUIRE(Open(c.get(), L"GV000001") == 0);
    // INSError(0), then INSLabel, both by reference; no site, so no display name.
    REQUIRE(sink->events.size() >= 2);
    CHECK_EQ(sink->events[0].id, kINSError);
    CHECK_EQ(sink->events[0].number, 0);
    REQUIRE(sink->events[0].types.size() == 1);
    CHECK_EQ(sink->events[0].types[0], static_cast<VARTYPE>(VT_BYREF | VT_I4));
    CHECK_EQ(sink->events[1].id, kINSLabel);
    CHECK_EQ(sink->events[1].text, std::wstring(L"   GV000001"));
    REQUIRE(sink->events[1].types.size() == 1);
    CHECK_EQ(sink->events[1].types[0], static_cast<VARTYPE>(VT_BYREF | VT_BSTR));
    CHECK_EQ(BackColor(c.get()), kYellow);
    CHECK_EQ(DrawnColour(c.get()), static_cast<COLORREF>(kYellow));
    CHECK_EQ(Serial(c.get()), std::wstring(L"GV000001"));
    CHECK_EQ(Sensor().Query("open"), 1);
    // The settings record filled the calibration table.
    LONG calibration = 0;
    for (std::size_t i = 7; i < 31; ++i) calibration |= Get(c.get(), kFields[i].get);
    CHECK(calibration != 0);

    CHECK_EQ(Start(c.get()), 0);
    CHECK_EQ(BackColor(c.get()), kGreen);
    CHECK_EQ(DrawnColour(c.get()), static_cast<COLORREF>(kGreen));
    CHECK(PumpUntil([&] { return sink->Count(kINSDataReceived) >= 20; }));
    CHECK_EQ(sink->events.back().types.size(), 0u);
    LONG sample = 0;
    for (std::size_t i = 0; i < 7; ++i) sample |= Get(c.get(), kFields[i].get);
    CHECK(sample != 0);

    CHECK_EQ(Close(c.get()), 0);
    CHECK_EQ(BackColor(c.get()), kRed);
    CHECK_EQ(DrawnColour(c.get()), static_cast<COLORREF>(kRed));
    CHECK_EQ(Sensor().Query("open"), 0);
    CHECK_EQ(Serial(c.get()), std::wstring(L"GV000001"));
    // The open's INSError(0) alone; a machine too busy to tick in time may add the receive
    // buffer's overflow (12), which the control rightly raises while keeping every byte.
    int errors = 0;
    for (const auto& e : sink->events) errors += e.id == kINSError && e.number != 12 ? 1 : 0;
    CHECK_EQ(errors, 1);
  }
  CHECK(boxes.Take().empty());
}

TEST_CASE(Session, HandlersWriteBackAndCallInWithoutEffect) {
  Fresh();
  DialogWatcher boxes;
  auto c = NewInitialisedControl();
  auto sink = EventSink::New();
  LONG seen_in_handler = 0;
  sink->handler = [&](DISPID id, DISPPARAMS* params) {
    if (id == kINSError) *params->rgvarg[0].plVal = 77;
    if (id == kINSLabel) {
      SysFreeString(*params->rgvarg[0].pbstrVal);
      *params->rgvarg[0].pbstrVal = SysAllocString(L"rewritten");
    }
    if (id == kINSDataReceived) c->get_GYROX(&seen_in_handler);  // a call back into the control
  };
  Advised advised(c.get(), DIID___Gyrovane, sink.get());
  REQUIRE(Open(c.get(), L"GV000001") == 0);
  CHECK_EQ(Serial(c.get()), std::wstring(L"GV000001"));
  CHECK_EQ(BackColor(c.get()), kYellow);
  CHECK_EQ(Start(c.get()), 0);
  CHECK(PumpUntil([&] { return sink->Count(kINSDataReceived) >= 5; }));
  CHECK_EQ(seen_in_handler, Get(c.get(), &_Gyrovane::get_GYROX));
  CHECK_EQ(Close(c.get()), 0);
  CHECK(boxes.Take().empty());
}

TEST_CASE(Session, CloseCalledDuringTheDelayedCloseIsEmpty) {
  Fresh();
  DialogWatcher boxes;
  auto c = NewInitialisedControl();
  auto sink = EventSink::New();
  int inner = -1;
  // The host's own code runs inside the wait of INSClose (its messages are dispatched there)
  // and calls INSClose again.
  PostedCall second_close([&] { inner = Close(c.get()); });
  Advised advised(c.get(), DIID___Gyrovane, sink.get());
  REQUIRE(Open(c.get(), L"GV000001") == 0);
  REQUIRE(Start(c.get()) == 0);
  REQUIRE(PumpUntil([&] { return sink->Count(kINSDataReceived) >= 3; }));
  second_close.Post();
  CHECK_EQ(Close(c.get()), 0);
  CHECK_EQ(inner, -100);
  CHECK_EQ(boxes.TakeMessages(), std::vector<std::wstring>{L"GV000001 Is Closing!"});
  CHECK_EQ(BackColor(c.get()), kRed);
}

TEST_CASE(Session, PumpFailureIsReportedAndTheControlResets) {
  Fresh();
  DialogWatcher boxes;
  auto c = NewInitialisedControl();
  auto sink = EventSink::New();
  Advised advised(c.get(), DIID___Gyrovane, sink.get());
  REQUIRE(Open(c.get(), L"GV000001") == 0);
  REQUIRE(Start(c.get()) == 0);
  REQUIRE(PumpUntil([&] { return sink->Count(kINSDataReceived) >= 3; }));
  REQUIRE(Sensor().Control("unplug") == 0);
  CHECK(PumpUntil([&] { return BackColor(c.get()) == kRed; }));
  bool reported = false;
  for (const auto& e : sink->events) reported |= e.id == kINSError && e.number != 0;
  CHECK(reported);
  CHECK_EQ(Sensor().Query("open"), 0);
  CHECK_EQ(Serial(c.get()), std::wstring(L"GV000001"));
  CHECK(boxes.Take().empty());
}

// --- Messages and errors -------------------------------------------------------------------------

TEST_CASE(Messages, RefusalsShowOneOkBoxWithTheirText) {
  Fresh();
  DialogWatcher boxes;
  auto c = NewInitialisedControl();
  IDispatch* d = c.get();
  VARIANT r;
  // Through IDispatch by name, as script hosts call: the result variant holds a 16-bit integer.
  REQUIRE_OK(CallByName(d, L"INSStart", {}, &r));
  CHECK_EQ(r.vt, VT_I2);
  CHECK_EQ(r.iVal, 1);
  REQUIRE_OK(CallByName(d, L"INSClose", {}, &r));
  CHECK_EQ(r.vt, VT_I2);
  CHECK_EQ(r.iVal, 1);
  REQUIRE_OK(CallByName(d, L"setINSGain", {Long(3)}, &r));
  CHECK_EQ(r.iVal, 1);
  REQUIRE_OK(CallByName(d, L"SetParameters", {Text(L"Z")}, &r));
  CHECK_EQ(r.vt, VT_I4);
  CHECK_EQ(r.lVal, 1);
  const auto shown = boxes.Take();
  REQUIRE(shown.size() == 4);
  CHECK_EQ(shown[0].message, std::wstring(L" Not Open!"));
  CHECK_EQ(shown[1].message, std::wstring(L" Not Open!"));
  CHECK_EQ(shown[2].message, std::wstring(L" Not Open!"));
  CHECK_EQ(shown[3].message, std::wstring(L"Sensor closed, open sensor"));
  for (const auto& box : shown) {
    // One button, OK, and no icon beside the text.
    CHECK_EQ(box.CountVisible(L"Button"), 1);
    CHECK_EQ(box.CountVisibleIcons(), 0);
    CHECK(!box.has_owner);
    // The default caption of the control's boxes: the library's title.
    CHECK_EQ(box.caption, std::wstring(L"Gyrovane"));
  }
}

TEST_CASE(Messages, FailedOpenReportsAndStoresNoSensor) {
  Fresh();
  DialogWatcher boxes;
  auto c = NewInitialisedControl();
  auto notify = NotifySink::New();
  Advised advised(c.get(), IID_IPropertyNotifySink, notify.get());
  CHECK_EQ(Open(c.get(), L"NOPE0001"), 1);
  CHECK_EQ(Serial(c.get()), std::wstring(L"No Sensor"));
  CHECK_EQ(boxes.TakeMessages(), std::vector<std::wstring>{L"Open error of: NOPE0001"});
  REQUIRE(notify->changed.size() == 1);
  CHECK_EQ(notify->changed[0], IdOf(c.get(), L"INSSerialNumber"));
  // A second open of an open sensor is refused with its own message.
  REQUIRE(Open(c.get(), L"GV000001") == 0);
  CHECK_EQ(Serial(c.get()), std::wstring(L"GV000001"));
  CHECK_EQ(notify->changed.size(), 2u);
  CHECK_EQ(Open(c.get(), L"GV000002"), 1);
  CHECK_EQ(boxes.TakeMessages(), std::vector<std::wstring>{L"GV000001 Is Already Open"});
  CHECK_EQ(Close(c.get()), 0);
}

TEST_CASE(Messages, OpenFromTheOpensOwnEventsIsRefused) {
  // A host's handler of the open's INSError(0) or INSLabel calls INSOpen again, with the same
  // sensor or another one. The control counts as not open until both events have returned,
  // but the open is under way: the inner call is refused as for an open sensor.
  struct Case {
    const char* what;
    DISPID event;
    const wchar_t* inner_serial;
  };
  const Case cases[] = {
      {"INSError, same sensor", kINSError, L"GV000001"},
      {"INSError, other sensor", kINSError, L"GV000002"},
      {"INSLabel, same sensor", kINSLabel, L"GV000001"},
      {"INSLabel, other sensor", kINSLabel, L"GV000002"},
  };
  for (const Case& t : cases) {
    CaseNote note(t.what);
    Fresh();
    DialogWatcher boxes;
    auto c = NewInitialisedControl();
    auto sink = EventSink::New();
    LONG inner = -1;
    int inner_calls = 0;
    sink->handler = [&](DISPID id, DISPPARAMS*) {
      if (id == t.event && inner_calls++ == 0) inner = Open(c.get(), t.inner_serial);
    };
    Advised advised(c.get(), DIID___Gyrovane, sink.get());
    CHECK_EQ(Open(c.get(), L"GV000001"), 0);
    CHECK_EQ(inner_calls, 1);
    CHECK_EQ(inner, 1);
    CHECK_EQ(boxes.TakeMessages(), std::vector<std::wstring>{L"GV000001 Is Already Open"});
    // One open of the library, one device claimed, and the outer open carried on.
    CHECK_EQ(Sensor().Query("open-calls"), 1);
    CHECK_EQ(Sensor().Query("open"), 1);
    CHECK_EQ(Sensor().Query("second-open"), 0);
    CHECK_EQ(sink->Count(kINSError), 1);
    CHECK_EQ(sink->Count(kINSLabel), 1);
    CHECK_EQ(Serial(c.get()), std::wstring(L"GV000001"));
    CHECK_EQ(BackColor(c.get()), kYellow);
    // The one link streams and closes, and nothing stays claimed.
    CHECK_EQ(Start(c.get()), 0);
    CHECK(PumpUntil([&] { return sink->Count(kINSDataReceived) >= 3; }));
    CHECK_EQ(Close(c.get()), 0);
    CHECK_EQ(Sensor().Query("open"), 0);
    CHECK_EQ(Sensor().Query("second-open"), 0);
    CHECK_EQ(Sensor().Query("stale-handle-calls"), 0);
    CHECK(boxes.Take().empty());
  }
}

TEST_CASE(Errors, ConfigurationErrorsReachTheCallerWithTheirDescription) {
  Fresh();
  DialogWatcher boxes;
  auto c = NewInitialisedControl();
  REQUIRE(Open(c.get(), L"GV000001") == 0);
  struct Case {
    const wchar_t* method;
    LONG value;
    const wchar_t* description;
  };
  const Case cases[] = {
      {L"setINSGain", 8, L"Invalid procedure call or argument: gain must be 0 to 7"},
      {L"setINSFilter", -1, L"Invalid procedure call or argument: filter must be 0 to 3"},
      {L"setINSInterleave", 10, L"Invalid procedure call or argument: output rate must be 0 to 9"},
  };
  for (const Case& t : cases) {
    EXCEPINFO excep{};
    VARIANT r;
    CHECK_EQ(CallByName(c.get(), t.method, {Long(t.value)}, &r, &excep), DISP_E_EXCEPTION);
    CHECK_EQ(excep.scode, kInvalidCall);
    CHECK_EQ(std::wstring(excep.bstrDescription != nullptr ? excep.bstrDescription : L""),
             std::wstring(t.description));
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrHelpFile);
  }
  // Through the vtable: the HRESULT and the thread's error information.
  VARIANT r;
  VariantInit(&r);
  CHECK_EQ(c->setINSGain(static_cast<::enuINSGain>(8), &r), kInvalidCall);
  CHECK_EQ(ErrorDescription(), std::wstring(cases[0].description));
  auto support = c.as<ISupportErrorInfo>(IID_ISupportErrorInfo);
  REQUIRE(support);
  CHECK_EQ(support->InterfaceSupportsErrorInfo(IID__Gyrovane), S_OK);

  // A parameter string longer than a 16-bit count can scan overflows.
  std::wstring huge = L"P" + std::wstring(40000, L'*');
  BSTR text = SysAllocString(huge.c_str());
  LONG result = 0;
  CHECK_EQ(c->SetParameters(text, &result), kOverflow);
  SysFreeString(text);
  CHECK_EQ(ErrorDescription(), std::wstring(L"Overflow: parameter string too long"));

  // The control goes on working after an error.
  CHECK_EQ(CallByName(c.get(), L"setINSInterleave", {Long(I1)}, &r), S_OK);
  CHECK_EQ(Short(r), 0);
  LONG interleave = 0;
  c->get_INSInterleave(&interleave);
  CHECK_EQ(interleave, 9);
  CHECK_EQ(Close(c.get()), 0);
  CHECK(boxes.Take().empty());
}

}  // namespace
}  // namespace gyrovane::comtest
