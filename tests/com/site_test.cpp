// The control in a container: sited with ambient properties, activated in place in a window,
// persisted through a property bag, a stream and a storage, showing its About box, and let go.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "com/about_dialog.h"
#include "tests/com/allocator_watch.h"
#include "tests/com/container.h"
#include "tests/com/dialog_watcher.h"
#include "tests/com/import_patch.h"
#include "tests/com/test_runner.h"

namespace gyrovane::comtest {
namespace {

constexpr DISPID kINSLabel = 3;
constexpr LONG kRed = 255, kGreen = 65280, kYellow = 65535;

FakeSensor& Sensor() {
  static FakeSensor sensor;
  return sensor;
}

void Fresh() {
  REQUIRE(Sensor().Control("reset") == 0);
}

std::wstring Serial(_Gyrovane* c) {
  BSTR b = nullptr;
  c->get_INSSerialNumber(&b);
  std::wstring s = b != nullptr ? b : L"";
  SysFreeString(b);
  return s;
}

LONG BackColor(_Gyrovane* c) {
  LONG v = -1;
  c->get_BackColor(&v);
  return v;
}

LONG Open(_Gyrovane* c, const wchar_t* serial) {
  BSTR b = SysAllocString(serial);
  LONG result = -1;
  c->INSOpen(b, &result);
  SysFreeString(b);
  return result;
}

void Call(_Gyrovane* c, HRESULT (STDMETHODCALLTYPE _Gyrovane::*m)(VARIANT*)) {
  VARIANT v;
  VariantInit(&v);
  (c->*m)(&v);
}

void DoubleClick(HWND face) {
  SendMessageW(face, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(5, 5));
}

// --- Client site and in-place activation ---------------------------------------------------------

TEST_CASE(Site, LabelCarriesTheAmbientDisplayName) {
  Fresh();
  DialogWatcher boxes;
  auto c = NewInitialisedControl();
  auto site = TestSite::New();
  auto ole = c.as<IOleObject>(IID_IOleObject);
  REQUIRE(ole);
  REQUIRE_OK(ole->SetClientSite(site.get()));
  auto sink = EventSink::New();
  {
    Advised advised(c.get(), DIID___Gyrovane, sink.get());
    REQUIRE(Open(c.get(), L"GV000001") == 0);
    REQUIRE(sink->Count(kINSLabel) == 1);
    CHECK_EQ(sink->events[1].text, std::wstring(L"Gyrovane1   GV000001"));
    Call(c.get(), &_Gyrovane::INSClose);
    // The name is the container's at the moment of the open.
    site->display_name = L"SensorLeft";
    REQUIRE(Open(c.get(), L"GV000001") == 0);
    CHECK_EQ(sink->events.back().text, std::wstring(L"SensorLeft   GV000001"));
    Call(c.get(), &_Gyrovane::INSClose);
  }
  REQUIRE_OK(ole->SetClientSite(nullptr));
  CHECK_EQ(site->refs(), 1);
  CHECK(boxes.Take().empty());
}

TEST_CASE(Site, InPlaceFaceShowsTheSerialOnDoubleClick) {
  Fresh();
  DialogWatcher boxes;
  ParentWindow form;
  auto c = NewInitialisedControl();
  auto site = TestSite::New();
  site->parent = form.get();
  auto ole = c.as<IOleObject>(IID_IOleObject);
  REQUIRE_OK(ole->SetClientSite(site.get()));
  DWORD misc = 0;
  REQUIRE_OK(ole->GetMiscStatus(DVASPECT_CONTENT, &misc));
  CHECK((misc & OLEMISC_SETCLIENTSITEFIRST) != 0);
  CHECK((misc & OLEMISC_ACTIVATEWHENVISIBLE) != 0);
  SIZEL extent{};
  REQUIRE_OK(ole->GetExtent(DVASPECT_CONTENT, &extent));
  CHECK_EQ(extent.cx, MulDiv(336, 2540, 1440));  // 336 twips in HIMETRIC
  CHECK_EQ(extent.cy, extent.cx);

  RECT pos{10, 10, 32, 32};
  REQUIRE_OK(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site.get(), 0, form.get(), &pos));
  CHECK_EQ(site->inplace_activations, 1);
  auto inplace = c.as<IOleInPlaceObject>(IID_IOleInPlaceObject);
  REQUIRE(inplace);
  HWND face = nullptr;
  REQUIRE_OK(inplace->GetWindow(&face));
  CHECK(GetParent(face) == form.get());
  CHECK(IsWindowVisible(face));
  RECT r{};
  GetWindowRect(face, &r);
  MapWindowPoints(nullptr, form.get(), reinterpret_cast<POINT*>(&r), 2);
  CHECK_EQ(r.left, 10);
  CHECK_EQ(r.right - r.left, 22);

  DoubleClick(face);
  CHECK_EQ(boxes.TakeMessages(), std::vector<std::wstring>{L"Serial #: No Sensor Connected"});
  REQUIRE(Open(c.get(), L"GV000001") == 0);
  DoubleClick(face);
  CHECK_EQ(boxes.TakeMessages(), std::vector<std::wstring>{L"Serial #: GV000001"});
  Call(c.get(), &_Gyrovane::INSClose);
  DoubleClick(face);
  CHECK_EQ(boxes.TakeMessages(), std::vector<std::wstring>{L"Serial #: GV000001"});

  const RECT moved{40, 20, 62, 42};
  REQUIRE_OK(inplace->SetObjectRects(&moved, &moved));
  GetWindowRect(face, &r);
  MapWindowPoints(nullptr, form.get(), reinterpret_cast<POINT*>(&r), 2);
  CHECK_EQ(r.left, 40);
  CHECK_EQ(r.top, 20);

  REQUIRE_OK(ole->DoVerb(OLEIVERB_UIACTIVATE, nullptr, site.get(), 0, form.get(), &pos));
  CHECK_EQ(site->ui_activations, 1);
  REQUIRE_OK(inplace->InPlaceDeactivate());
  CHECK_EQ(site->ui_deactivations, 1);
  CHECK_EQ(site->inplace_deactivations, 1);
  CHECK(!IsWindow(face));
  REQUIRE_OK(ole->Close(OLECLOSE_NOSAVE));
  REQUIRE_OK(ole->SetClientSite(nullptr));
  CHECK_EQ(site->refs(), 1);
}

TEST_CASE(View, FacePaintsTheStatusColour) {
  Fresh();
  DialogWatcher boxes;
  auto c = NewInitialisedControl();
  auto view = c.as<IViewObject2>(IID_IViewObject2);
  REQUIRE(view);
  SIZEL size{};
  REQUIRE_OK(view->GetExtent(DVASPECT_CONTENT, -1, nullptr, &size));
  CHECK_EQ(size.cx, MulDiv(336, 2540, 1440));

  CHECK_EQ(DrawnColour(c.get()), static_cast<COLORREF>(kRed));
  REQUIRE(Open(c.get(), L"GV000001") == 0);
  CHECK_EQ(DrawnColour(c.get()), static_cast<COLORREF>(kYellow));
  Call(c.get(), &_Gyrovane::INSStart);
  CHECK_EQ(DrawnColour(c.get()), static_cast<COLORREF>(kGreen));
  Call(c.get(), &_Gyrovane::INSClose);
  CHECK_EQ(DrawnColour(c.get()), static_cast<COLORREF>(kRed));
  CHECK(boxes.Take().empty());
}

// --- Persistence
// -----------------------------------------------------------------------------------

TEST_CASE(Persist, PropertyBagKeepsTheSerialNumber) {
  Fresh();
  DialogWatcher boxes;
  const std::wstring key = L"INSSerialNumber";

  // New, never opened: the value equals its default and is left out.
  auto c = NewInitialisedControl();
  auto bag = PropertyBag::New();
  auto persist = c.as<IPersistPropertyBag>(IID_IPersistPropertyBag);
  REQUIRE(persist);
  REQUIRE_OK(persist->Save(bag.get(), TRUE, FALSE));
  CHECK(!bag->Has(key));
  REQUIRE_OK(persist->Save(bag.get(), TRUE, TRUE));  // save-all writes defaults too
  CHECK(bag->Has(key));
  CHECK_EQ(bag->Text(key), std::wstring());

  REQUIRE(Open(c.get(), L"GV000001") == 0);
  Call(c.get(), &_Gyrovane::INSClose);
  REQUIRE_OK(persist->Save(bag.get(), TRUE, FALSE));
  CHECK_EQ(bag->Text(key), std::wstring(L"GV000001"));

  // Loaded: the stored text as it is, and BackColor 0 until the first colour change.
  auto loaded = NewControl();
  auto lp = loaded.as<IPersistPropertyBag>(IID_IPersistPropertyBag);
  bag->PutText(key, L" GV000002  ");
  REQUIRE_OK(lp->Load(bag.get(), nullptr));
  CHECK_EQ(Serial(loaded.get()), std::wstring(L" GV000002  "));
  CHECK_EQ(BackColor(loaded.get()), 0);
  CHECK_EQ(DrawnColour(loaded.get()), static_cast<COLORREF>(kRed));
  REQUIRE(Open(loaded.get(), L"GV000002") == 0);
  CHECK_EQ(BackColor(loaded.get()), kYellow);
  Call(loaded.get(), &_Gyrovane::INSClose);

  // A store without the value gives the default; a value of another type is read as text.
  auto empty_bag = PropertyBag::New();
  auto other = NewControl();
  REQUIRE_OK(
      other.as<IPersistPropertyBag>(IID_IPersistPropertyBag)->Load(empty_bag.get(), nullptr));
  CHECK_EQ(Serial(other.get()), std::wstring());
  empty_bag->PutLong(key, 1234);
  REQUIRE_OK(
      other.as<IPersistPropertyBag>(IID_IPersistPropertyBag)->Load(empty_bag.get(), nullptr));
  CHECK_EQ(Serial(other.get()), std::wstring(L"1234"));

  // After a failed open the next save stores "No Sensor".
  CHECK_EQ(Open(other.get(), L"NOPE0001"), 1);
  REQUIRE_OK(
      other.as<IPersistPropertyBag>(IID_IPersistPropertyBag)->Save(empty_bag.get(), TRUE, FALSE));
  CHECK_EQ(empty_bag->Text(key), std::wstring(L"No Sensor"));
  CHECK_EQ(boxes.TakeMessages(), std::vector<std::wstring>{L"Open error of: NOPE0001"});
}

// A string pointer that nothing allocated, as a stale one on the stack would be. It points into
// `g_stale` at an odd address, which no allocator takes for one of its blocks, so freeing it
// does no harm here and the allocator watch sees the attempt.
alignas(16) BYTE g_stale[64];
BSTR StaleString() {
  return reinterpret_cast<BSTR>(g_stale + 33);
}

void LeaveStale(VARIANT* v) {
  std::memset(v, 0xA5, sizeof *v);
  v->vt = VT_BSTR;
  v->bstrVal = StaleString();
}

// VariantInit as some systems have it: it sets the type and leaves the rest as it was.
void WINAPI TypeOnlyVariantInit(VARIANTARG* v) {
  LeaveStale(v);
  v->vt = VT_EMPTY;
}

TEST_CASE(Persist, ABagWithoutTheSerialNumberLeavesNothingToFree) {
  struct Case {
    const char* what;
    bool type_only_variant_init;  // the control's VariantInit leaves the rest as it was
    bool bag_leaves_scratch;      // the bag's failed Read leaves a stale string behind
  };
  const Case cases[] = {
      {"VariantInit that sets only the type", true, false},
      {"a bag that fails leaving a stale string", false, true},
  };
  for (const Case& t : cases) {
    CaseNote note(t.what);
    auto c = NewControl();
    HMODULE ocx = GetModuleHandleW(L"Gyrovane.ocx");
    REQUIRE(ocx != nullptr);
    auto bag = PropertyBag::New();
    if (t.bag_leaves_scratch) bag->on_missing = &LeaveStale;
    auto persist = c.as<IPersistPropertyBag>(IID_IPersistPropertyBag);
    {
      std::optional<ImportPatch> patch;
      if (t.type_only_variant_init) {
        patch.emplace(ocx, "OLEAUT32.dll", "VariantInit",
                      reinterpret_cast<void*>(&TypeOnlyVariantInit));
        REQUIRE(patch->applied());
      }
      AllocatorWatch watch(g_stale, g_stale + sizeof g_stale);
      REQUIRE(watch.watching());
      REQUIRE_OK(persist->Load(bag.get(), nullptr));
      // Freeing (or sizing) the stale string is the fault; Windows crashes on it.
      CHECK_EQ(watch.touches(), 0);
    }
    // The control asks for text with a string pointer that it set, to null.
    REQUIRE(bag->handed_in.size() == 1);
    CHECK_EQ(bag->handed_in[0].vt, static_cast<VARTYPE>(VT_BSTR));
    CHECK(bag->handed_in[0].bstrVal == nullptr);
    CHECK_EQ(Serial(c.get()), std::wstring());
  }
}

TEST_CASE(Persist, StreamAndStorageRoundTrip) {
  Fresh();
  DialogWatcher boxes;
  auto c = NewInitialisedControl();
  REQUIRE(Open(c.get(), L"GV000001") == 0);
  Call(c.get(), &_Gyrovane::INSClose);
  auto ps = c.as<IPersistStreamInit>(IID_IPersistStreamInit);
  CHECK_EQ(ps->IsDirty(), S_OK);  // the serial number changed
  CLSID clsid{};
  REQUIRE_OK(ps->GetClassID(&clsid));
  CHECK(clsid == CLSID_Gyrovane);

  ComPtr<IStream> stream;
  REQUIRE_OK(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()));
  ULARGE_INTEGER max{};
  REQUIRE_OK(ps->GetSizeMax(&max));
  REQUIRE_OK(ps->Save(stream.get(), TRUE));
  CHECK_EQ(ps->IsDirty(), S_FALSE);
  STATSTG stat{};
  stream->Stat(&stat, STATFLAG_NONAME);
  CHECK(stat.cbSize.QuadPart <= max.QuadPart);

  const LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  auto loaded = NewControl();
  REQUIRE_OK(loaded.as<IPersistStreamInit>(IID_IPersistStreamInit)->Load(stream.get()));
  CHECK_EQ(Serial(loaded.get()), std::wstring(L"GV000001"));
  CHECK_EQ(BackColor(loaded.get()), 0);

  // A stream cut short or of another kind is refused, and the control keeps its state.
  ComPtr<IStream> cut;
  REQUIRE_OK(CreateStreamOnHGlobal(nullptr, TRUE, cut.put()));
  const char partial[] = {'G', 'V', 'P', '1', 1, 0, 0, 0, 50, 0};
  cut->Write(partial, sizeof partial, nullptr);
  cut->Seek(start, STREAM_SEEK_SET, nullptr);
  CHECK(FAILED(loaded.as<IPersistStreamInit>(IID_IPersistStreamInit)->Load(cut.get())));
  CHECK_EQ(Serial(loaded.get()), std::wstring(L"GV000001"));

  // The same through a storage's "Contents" stream.
  ComPtr<ILockBytes> bytes;
  REQUIRE_OK(CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.put()));
  ComPtr<IStorage> storage;
  REQUIRE_OK(StgCreateDocfileOnILockBytes(
      bytes.get(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, storage.put()));
  auto pstg = c.as<IPersistStorage>(IID_IPersistStorage);
  REQUIRE(pstg);
  REQUIRE_OK(pstg->Save(storage.get(), FALSE));
  REQUIRE_OK(pstg->SaveCompleted(nullptr));
  auto from_storage = NewControl();
  REQUIRE_OK(from_storage.as<IPersistStorage>(IID_IPersistStorage)->Load(storage.get()));
  CHECK_EQ(Serial(from_storage.get()), std::wstring(L"GV000001"));
  CHECK(boxes.Take().empty());
}

// --- About box
// ---------------------------------------------------------------------------------------

std::wstring FileVersion(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<BYTE> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return {};
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len)) return {};
  return std::to_wstring(HIWORD(info->dwFileVersionMS)) + L"." +
         std::to_wstring(LOWORD(info->dwFileVersionMS)) + L"." +
         std::to_wstring(HIWORD(info->dwFileVersionLS));
}

TEST_CASE(About, EachCallShowsAFreshDialogWithTheLibrarysVersion) {
  DialogWatcher dialogs;
  auto c = NewControl();
  VARIANT r;
  // By its standard dispatch id, as a property browser's About entry calls it.
  DISPPARAMS none{};
  REQUIRE_OK(
      c->Invoke(-552, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &r, nullptr, nullptr));
  REQUIRE_OK(c->ShowAboutBox());
  const auto shown = dialogs.Take();
  REQUIRE(shown.size() == 2);

  wchar_t path[MAX_PATH];
  HMODULE ocx = GetModuleHandleW(L"Gyrovane.ocx");
  REQUIRE(ocx != nullptr);
  GetModuleFileNameW(ocx, path, MAX_PATH);
  const std::wstring version = FileVersion(path);
  CHECK_EQ(version, std::wstring(L"1.0.0"));

  for (const auto& d : shown) {
    CHECK_EQ(d.caption, std::wstring(L"About Gyrovane"));
    CHECK(d.message.empty());
    auto text_of = [&](int id) {
      for (std::size_t i = 0; i < d.item_ids.size(); ++i) {
        if (d.item_ids[i] == id) return d.items[i];
      }
      return std::wstring(L"(missing)");
    };
    CHECK_EQ(text_of(com::kAboutTitle), std::wstring(L"Gyrovane"));
    CHECK_EQ(text_of(com::kAboutVersion), L"Version " + version);
    CHECK(text_of(com::kAboutDescription).size() > 20);
    CHECK(text_of(com::kAboutDisclaimer).size() > 20);
    // OK first, so it is first in the tab order, and the default button.
    REQUIRE(!d.item_ids.empty());
    CHECK_EQ(d.item_ids[0], IDOK);
    CHECK_EQ(d.items[0], std::wstring(L"OK"));
    CHECK_EQ(d.item_styles[0] & BS_TYPEMASK, static_cast<DWORD>(BS_DEFPUSHBUTTON));
    // A fixed dialog border, no minimise or maximise box.
    CHECK((d.style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME)) == 0);
    CHECK((d.style & WS_SYSMENU) != 0);
  }
}

TEST_CASE(About, TheRuleIsAGreyLineOverAWiderWhiteOne) {
  DialogWatcher dialogs;
  dialogs.CapturePixels();
  auto c = NewControl();
  REQUIRE_OK(c->ShowAboutBox());
  const auto shown = dialogs.Take();
  REQUIRE(shown.size() == 1);
  const CapturedDialog& d = shown[0];
  REQUIRE(!d.pixels.empty());
  // Twips in this dialog's pixels: 15 a pixel at the nominal base units of 6 x 13, rounded.
  auto px = [](int twips, LONG base, int nominal) {
    return static_cast<int>((2L * twips * base + 15L * nominal) / (30L * nominal));
  };
  const int left = px(840, d.base_units.cx, 6);
  const int top = px(1800, d.base_units.cy, 13);
  const int grey_end = px(5040, d.base_units.cx, 6);
  const int white_end = px(5052, d.base_units.cx, 6);
  const COLORREF face = GetSysColor(COLOR_3DFACE);
  const COLORREF grey = RGB(0x80, 0x80, 0x80), white = RGB(0xFF, 0xFF, 0xFF);
  // The grey line's row, grey up to its end and white for the white line's longer reach; the
  // white line's second row below it; nothing else around them.
  std::string wrong;
  int wrong_count = 0;
  for (int y = top - 2; y <= top + 3; ++y) {
    for (int x = left - 2; x <= white_end + 1; ++x) {
      COLORREF want = face;
      if (x >= left && x < white_end && (y == top || y == top + 1)) want = white;
      if (x >= left && x < grey_end && y == top) want = grey;
      const COLORREF got = d.Pixel(x, y);
      if (got == want) continue;
      if (++wrong_count <= 8) {
        char line[80];
        std::snprintf(line, sizeof line, " (%d,%d) is %06lx, not %06lx", x, y,
                      static_cast<unsigned long>(got), static_cast<unsigned long>(want));
        wrong += line;
      }
    }
  }
  CHECK_EQ(wrong_count, 0);
  CHECK_EQ(wrong, std::string());
}

// --- Registration
// -----------------------------------------------------------------------------------

std::wstring RegistryText(const std::wstring& key, const wchar_t* value = nullptr) {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  return buf;
}

TEST_CASE(Registration, TheClassPointsAtThisLibraryAndItsToolboxImage) {
  wchar_t clsid[40];
  StringFromGUID2(CLSID_Gyrovane, clsid, 40);
  const std::wstring cls = std::wstring(L"CLSID\\") + clsid;
  CHECK_EQ(RegistryText(L"GyrovaneLib.Gyrovane\\CLSID"), std::wstring(clsid));
  CHECK_EQ(RegistryText(cls + L"\\ProgID"), std::wstring(L"GyrovaneLib.Gyrovane"));
  CHECK_EQ(RegistryText(cls + L"\\InprocServer32", L"ThreadingModel"), std::wstring(L"Apartment"));
  CHECK_EQ(RegistryText(cls + L"\\Version"), std::wstring(L"1.0"));
  CHECK_EQ(std::stoul(RegistryText(cls + L"\\MiscStatus\\1")),
           static_cast<unsigned long>(OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE |
                                      OLEMISC_INSIDEOUT | OLEMISC_ACTIVATEWHENVISIBLE |
                                      OLEMISC_SETCLIENTSITEFIRST));

  // "<library>, <resource id>": a 16 x 15 bitmap of 24 bits a pixel.
  const std::wstring toolbox = RegistryText(cls + L"\\ToolboxBitmap32");
  const std::size_t comma = toolbox.rfind(L',');
  REQUIRE(comma != std::wstring::npos);
  const std::wstring library = toolbox.substr(0, comma);
  CHECK_EQ(library, RegistryText(cls + L"\\InprocServer32"));
  HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  REQUIRE(module != nullptr);
  const int id = std::stoi(toolbox.substr(comma + 1));
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(2));
  REQUIRE(resource != nullptr);
  const auto* header =
      static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(module, resource)));
  REQUIRE(header != nullptr);
  CHECK_EQ(header->biWidth, 16);
  CHECK_EQ(header->biHeight, 15);
  CHECK_EQ(header->biBitCount, 24);
  CHECK_EQ(static_cast<std::size_t>(SizeofResource(module, resource)),
           sizeof *header + 16 * 15 * 3);
  FreeLibrary(module);
}

// --- Letting go
// --------------------------------------------------------------------------------------

TEST_CASE(Lifetime, ReleaseLetsGoOfEverything) {
  Fresh();
  DialogWatcher boxes;
  ParentWindow form;
  auto site = TestSite::New();
  site->parent = form.get();
  auto sink = EventSink::New();
  auto notify = NotifySink::New();
  // One round: a control sited, activated in place, with sinks left advised and a link left
  // open and streaming, which the host then simply lets go of.
  auto round = [&] {
    auto c = NewInitialisedControl();
    auto ole = c.as<IOleObject>(IID_IOleObject);
    REQUIRE_OK(ole->SetClientSite(site.get()));
    RECT pos{0, 0, 22, 22};
    REQUIRE_OK(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site.get(), 0, form.get(), &pos));
    auto cpc = c.as<IConnectionPointContainer>(IID_IConnectionPointContainer);
    ComPtr<IConnectionPoint> events, changes;
    DWORD cookie = 0;
    cpc->FindConnectionPoint(DIID___Gyrovane, events.put());
    cpc->FindConnectionPoint(IID_IPropertyNotifySink, changes.put());
    events->Advise(sink.get(), &cookie);
    changes->Advise(notify.get(), &cookie);
    REQUIRE(Open(c.get(), L"GV000001") == 0);
    Call(c.get(), &_Gyrovane::INSStart);
    PumpFor(30);
    ole->Close(OLECLOSE_NOSAVE);
    ole->SetClientSite(nullptr);
    ole.reset();
    events.reset();
    changes.reset();
    cpc.reset();
    CHECK_EQ(c.detach()->Release(), 0u);
    CHECK_EQ(Sensor().Query("open"), 0);
  };
  round();  // the first use loads libraries and fills the system's caches
  const auto baseline_gdi = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  const auto baseline_user = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
  DWORD baseline_handles = 0;
  GetProcessHandleCount(GetCurrentProcess(), &baseline_handles);
  for (int i = 0; i < 10; ++i) round();

  CHECK_EQ(site->refs(), 1);
  CHECK_EQ(sink->refs(), 1);
  CHECK_EQ(notify->refs(), 1);
  CHECK(FindWindowExW(HWND_MESSAGE, nullptr, L"GyrovaneTimer", nullptr) == nullptr);
  CHECK(FindWindowExW(form.get(), nullptr, L"GyrovaneFace", nullptr) == nullptr);
  // Ten rounds leave no window, GDI object or kernel handle behind.
  CHECK(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS) <= baseline_gdi);
  CHECK(GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS) <= baseline_user);
  DWORD handles = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handles);
  CHECK(handles <= baseline_handles);

  using CanUnload = HRESULT(STDAPICALLTYPE*)();
  HMODULE ocx = GetModuleHandleW(L"Gyrovane.ocx");
  REQUIRE(ocx != nullptr);
  auto can_unload =
      reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(ocx, "DllCanUnloadNow")));
  REQUIRE(can_unload != nullptr);
  CHECK_EQ(can_unload(), S_OK);
  CHECK(boxes.Take().empty());
}

}  // namespace
}  // namespace gyrovane::comtest
