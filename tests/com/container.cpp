/*
 * Plays the container's side of COM for tests: sinks record what the control reports, a bag and a
 * site answer what it asks, and free functions create it, call it by name and draw it. What comes
 * back is kept in public members for a test to read once it has pumped messages. Reference counts
 * and records have no lock, so the objects expect their calls on one thread, which must have
 * initialised COM before it creates a control. Failed setup throws std::runtime_error, while the
 * late-bound calls return their HRESULT.
 */
#include "tests/com/container.h"

#include <oleauto.h>

#include <stdexcept>

namespace gyrovane::comtest {

// --- EventSink ---------------------------------------------------------------------------------

HRESULT EventSink::QueryInterface(REFIID riid, void** ppv) {
  // An event dispinterface has the same vtable as IDispatch, so one pointer answers for all three
  // ids.
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID___Gyrovane) {
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT EventSink::GetTypeInfoCount(UINT* n) {
  *n = 0;
  return S_OK;
}
HRESULT EventSink::GetTypeInfo(UINT, LCID, ITypeInfo**) {
  return E_NOTIMPL;
}
HRESULT EventSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
  return DISP_E_UNKNOWNNAME;
}

// Records the event before running the handler, so a handler that rewrites a by-reference argument
// or calls back into the control does not change what was recorded for this event.
HRESULT EventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                          UINT*) {
  FiredEvent e;
  e.id = id;
  for (UINT i = 0; i < params->cArgs; ++i) {
    // DISPPARAMS holds its arguments last to first. With cArgs = 2, i = 0 reads rgvarg[1], the
    // first argument, so `types` ends up in declaration order.
    const VARIANTARG& a = params->rgvarg[params->cArgs - 1 - i];
    e.types.push_back(a.vt);
    if (a.vt == (VT_BYREF | VT_I4)) e.number = *a.plVal;
    // The string is copied because the BSTR belongs to the caller and the handler may free or
    // replace it. A null BSTR leaves `text` empty.
    if (a.vt == (VT_BYREF | VT_BSTR) && *a.pbstrVal != nullptr) e.text = *a.pbstrVal;
  }
  events.push_back(e);
  if (handler) handler(id, params);
  return S_OK;
}

int EventSink::Count(DISPID id) const {
  int n = 0;
  for (const auto& e : events) n += e.id == id ? 1 : 0;
  return n;
}

// --- NotifySink --------------------------------------------------------------------------------

HRESULT NotifySink::QueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IUnknown || riid == IID_IPropertyNotifySink) {
    *ppv = static_cast<IPropertyNotifySink*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT NotifySink::OnChanged(DISPID id) {
  changed.push_back(id);
  return S_OK;
}

// --- PropertyBag -------------------------------------------------------------------------------

PropertyBag::~PropertyBag() {
  // The map owns its VARIANTs, but they have no destructor, so strings in them must be released by
  // hand.
  for (auto& [name, v] : values) VariantClear(&v);
}

HRESULT PropertyBag::QueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IUnknown || riid == IID_IPropertyBag) {
    *ppv = static_cast<IPropertyBag*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// Returns the stored value in the type the caller set in value->vt, or in its own type when that
// is VT_EMPTY. With VT_I4 asked for and the string "12" stored, VariantChangeType yields the
// number 12; a failed conversion returns its error.
HRESULT PropertyBag::Read(LPCOLESTR name, VARIANT* value, IErrorLog*) {
  handed_in.push_back(*value);
  const auto it = values.find(name);
  if (it == values.end()) {
    if (on_missing) on_missing(value);
    return E_INVALIDARG;
  }
  // The wanted type must be read before VariantInit resets it to VT_EMPTY. VariantInit frees
  // nothing, whereas VariantCopy clears its target first and would otherwise free whatever the
  // caller's VARIANT seemed to hold.
  const VARTYPE wanted = value->vt;
  VariantInit(value);
  if (wanted == VT_EMPTY || wanted == it->second.vt) return VariantCopy(value, &it->second);
  return VariantChangeType(value, &it->second, 0, wanted);
}

// Stores a deep copy, so the caller keeps ownership of `value`. If copying fails, the map is
// unchanged.
HRESULT PropertyBag::Write(LPCOLESTR name, VARIANT* value) {
  VARIANT copy;
  VariantInit(&copy);
  const HRESULT hr = VariantCopy(&copy, value);
  if (FAILED(hr)) return hr;
  auto [it, fresh] = values.emplace(name, copy);
  // emplace leaves an existing entry alone, so the old value is cleared and the copy moves in by
  // plain assignment. From then on the map owns it, and `copy` must not be cleared here.
  if (!fresh) {
    VariantClear(&it->second);
    it->second = copy;
  }
  return S_OK;
}

void PropertyBag::PutText(const std::wstring& name, const std::wstring& value) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
  Write(name.c_str(), &v);
  // Write stored its own copy, so this string is still ours to free. PutLong needs no such step
  // because a VT_I4 owns nothing.
  VariantClear(&v);
}

void PropertyBag::PutLong(const std::wstring& name, LONG value) {
  VARIANT v = Long(value);
  Write(name.c_str(), &v);
}

// Returns an empty string for a missing name, a value that is not a string, or a null BSTR; it
// converts nothing.
std::wstring PropertyBag::Text(const std::wstring& name) const {
  const auto it = values.find(name);
  if (it == values.end() || it->second.vt != VT_BSTR || it->second.bstrVal == nullptr) return {};
  return it->second.bstrVal;
}

// --- TestSite ----------------------------------------------------------------------------------

HRESULT TestSite::QueryInterface(REFIID riid, void** ppv) {
  void* p = nullptr;
  if (riid == IID_IUnknown || riid == IID_IOleClientSite) {
    p = static_cast<IOleClientSite*>(this);
  } else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceSite) {
    p = static_cast<IOleInPlaceSite*>(this);
  } else if (riid == IID_IDispatch) {
    p = static_cast<IDispatch*>(this);
  }
  *ppv = p;
  if (p == nullptr) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

HRESULT TestSite::GetMoniker(DWORD, DWORD, IMoniker** m) {
  *m = nullptr;
  return E_NOTIMPL;
}

HRESULT TestSite::GetContainer(IOleContainer** c) {
  *c = nullptr;
  return E_NOINTERFACE;
}

HRESULT TestSite::GetWindow(HWND* hwnd) {
  *hwnd = parent;
  // Without a `parent` the site has no window to offer, so a test must set it before activating
  // the control in place.
  return parent != nullptr ? S_OK : E_FAIL;
}

HRESULT TestSite::OnInPlaceActivate() {
  ++inplace_activations;
  return S_OK;
}

HRESULT TestSite::OnUIActivate() {
  ++ui_activations;
  return S_OK;
}

// Offers no frame or document interface, just the parent window. The clip equals the position, so
// nothing is cut off: the default {10, 10, 32, 32} shows a 22 by 22 control whole.
HRESULT TestSite::GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, LPRECT pos,
                                   LPRECT clip, LPOLEINPLACEFRAMEINFO info) {
  *frame = nullptr;
  *doc = nullptr;
  *pos = position;
  *clip = position;
  info->fMDIApp = FALSE;
  info->hwndFrame = parent;
  info->haccel = nullptr;
  info->cAccelEntries = 0;
  return S_OK;
}

HRESULT TestSite::OnUIDeactivate(BOOL) {
  ++ui_deactivations;
  return S_OK;
}

HRESULT TestSite::OnInPlaceDeactivate() {
  ++inplace_deactivations;
  return S_OK;
}

HRESULT TestSite::GetTypeInfoCount(UINT* n) {
  *n = 0;
  return S_OK;
}
HRESULT TestSite::GetTypeInfo(UINT, LCID, ITypeInfo**) {
  return E_NOTIMPL;
}
HRESULT TestSite::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
  return DISP_E_UNKNOWNNAME;
}

HRESULT TestSite::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result,
                         EXCEPINFO*, UINT*) {
  // The flags are tested as a bit because callers may combine DISPATCH_PROPERTYGET with
  // DISPATCH_METHOD. Refused requests do not count in ambient_reads.
  if (id != DISPID_AMBIENT_DISPLAYNAME || (flags & DISPATCH_PROPERTYGET) == 0 ||
      result == nullptr) {
    return DISP_E_MEMBERNOTFOUND;
  }
  ++ambient_reads;
  VariantInit(result);
  result->vt = VT_BSTR;
  // The caller owns this string and frees it with the result.
  result->bstrVal = SysAllocString(display_name.c_str());
  return S_OK;
}

// --- ParentWindow ------------------------------------------------------------------------------

ParentWindow::ParentWindow()
    : hwnd_(CreateWindowExW(0, L"STATIC", L"test form", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300,
                            200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr)) {
  if (hwnd_ == nullptr)
    throw std::runtime_error("no top-level window (is a display or the null driver set?)");
}

ParentWindow::~ParentWindow() {
  DestroyWindow(hwnd_);
}

// --- PostedCall --------------------------------------------------------------------------------

PostedCall::PostedCall(std::function<void()> call) : call_(std::move(call)) {
  // The window class is registered once and shared by later instances, since registering the same
  // name again would fail.
  static const ATOM cls = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &PostedCall::Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"GyrovaneTestPostedCall";
    return RegisterClassW(&wc);
  }();
  hwnd_ = CreateWindowExW(0, MAKEINTATOM(cls), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
  // Messages sent during CreateWindowExW arrive before this pointer is set. Proc then finds null
  // and passes them to DefWindowProcW.
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

PostedCall::~PostedCall() {
  DestroyWindow(hwnd_);
}

// Returns at once; the call runs from Proc when the creating thread next dispatches messages, even
// inside a wait of the control. Each Post queues one run.
void PostedCall::Post() {
  PostMessageW(hwnd_, WM_APP, 0, 0);
}

LRESULT CALLBACK PostedCall::Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<PostedCall*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == WM_APP && self != nullptr) {
    self->call_();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// --- Pumping -----------------------------------------------------------------------------------

bool PumpUntil(const std::function<bool()>& done, DWORD limit_ms) {
  const ULONGLONG end = GetTickCount64() + limit_ms;
  while (!done()) {
    if (GetTickCount64() > end) return false;
    // Waits at most 10 ms, so `done` is tested again even when no message comes.
    // MWMO_INPUTAVAILABLE also wakes for messages that were seen earlier but left in the queue.
    MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

void PumpFor(DWORD ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  PumpUntil([&] { return GetTickCount64() >= end; }, ms + 1000);
}

// --- FakeSensor --------------------------------------------------------------------------------

FakeSensor::FakeSensor() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dll(path, n);
  // Keeps the folder with its backslash: "C:\t\a.exe" has its last one at index 4, so substr(0, 5)
  // gives "C:\t\". The full path stops the loader from picking a library of that name elsewhere.
  dll = dll.substr(0, dll.find_last_of(L'\\') + 1) + L"FTD2XX.dll";
  HMODULE m = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (m == nullptr) throw std::runtime_error("the test D2XX library is not next to the program");
  // The module is not freed, so both function pointers stay valid after this object is gone.
  control_ =
      reinterpret_cast<ControlFn>(reinterpret_cast<void*>(GetProcAddress(m, "GvFake_Control")));
  query_ = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(m, "GvFake_Query")));
  if (control_ == nullptr || query_ == nullptr) {
    throw std::runtime_error("the test D2XX library lacks its steering exports");
  }
}

int FakeSensor::Control(const char* command) {
  return control_(command);
}
long long FakeSensor::Query(const char* question) {
  return query_(question);
}

// --- Connection points ---------------------------------------------------------------------------

Advised::Advised(IUnknown* control, REFIID iid, IUnknown* sink) {
  ComPtr<IConnectionPointContainer> cpc;
  // The steps run in order and stop at the first failure. A throw here skips the destructor, so
  // Unadvise runs just for a connection that was made.
  if (FAILED(control->QueryInterface(IID_IConnectionPointContainer, cpc.put_void())) ||
      FAILED(cpc->FindConnectionPoint(iid, point_.put())) ||
      FAILED(point_->Advise(sink, &cookie_))) {
    throw std::runtime_error("cannot advise the sink");
  }
}

Advised::~Advised() {
  if (point_) point_->Unadvise(cookie_);
}

// --- Creation and late binding -------------------------------------------------------------------

ComPtr<_Gyrovane> NewControl() {
  ComPtr<_Gyrovane> control;
  const HRESULT hr = CoCreateInstance(CLSID_Gyrovane, nullptr, CLSCTX_INPROC_SERVER, IID__Gyrovane,
                                      control.put_void());
  if (FAILED(hr)) throw std::runtime_error("CoCreateInstance failed (is the control registered?)");
  return control;
}

// InitNew sets the defaults a container would expect: BackColor reads 255 after it, but 0 on a
// control from NewControl alone.
ComPtr<_Gyrovane> NewInitialisedControl() {
  ComPtr<_Gyrovane> control = NewControl();
  auto persist = control.as<IPersistStreamInit>(IID_IPersistStreamInit);
  if (!persist || FAILED(persist->InitNew())) throw std::runtime_error("InitNew failed");
  return control;
}

DISPID IdOf(IDispatch* d, const wchar_t* name) {
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR n = const_cast<LPOLESTR>(name);
  // An unknown name becomes DISPID_UNKNOWN, which the callers below pass on to Invoke, leaving the
  // refusal to the object.
  if (FAILED(d->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id))) return DISPID_UNKNOWN;
  return id;
}

HRESULT GetByName(IDispatch* d, const wchar_t* name, VARIANT* result) {
  // Overwrites without freeing, so a string from an earlier call must be cleared by the caller
  // first.
  VariantInit(result);
  DISPPARAMS none{};
  return d->Invoke(IdOf(d, name), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                   result, nullptr, nullptr);
}

// Takes over `value` and clears it whether or not the put succeeds; the caller must not clear its
// own copy of the VARIANT.
HRESULT PutByName(IDispatch* d, const wchar_t* name, VARIANT value) {
  // IDispatch requires the new value of a property put to be a named argument with this id.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{&value, &named, 1, 1};
  const HRESULT hr = d->Invoke(IdOf(d, name), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT,
                               &params, nullptr, nullptr, nullptr);
  VariantClear(&value);
  return hr;
}

// Takes its arguments in declaration order and takes over what they own. A caller that passes
// `excep` must free its three strings; otherwise they are freed here.
HRESULT CallByName(IDispatch* d, const wchar_t* name, std::vector<VARIANT> args, VARIANT* result,
                   EXCEPINFO* excep) {
  if (result != nullptr) VariantInit(result);
  // Invoke expects the last argument first, so {a, b} is passed as {b, a}. These are shallow
  // copies sharing the same strings, so just this vector is cleared below and `args` is not.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  EXCEPINFO local{};
  EXCEPINFO* info = excep != nullptr ? excep : &local;
  const HRESULT hr = d->Invoke(IdOf(d, name), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                               &params, result, info, nullptr);
  if (excep == nullptr) {
    SysFreeString(local.bstrSource);
    SysFreeString(local.bstrDescription);
    SysFreeString(local.bstrHelpFile);
  }
  for (auto& a : reversed) VariantClear(&a);
  return hr;
}

VARIANT Long(LONG v) {
  VARIANT out;
  VariantInit(&out);
  out.vt = VT_I4;
  out.lVal = v;
  return out;
}

VARIANT Text(const wchar_t* s) {
  VARIANT out;
  VariantInit(&out);
  out.vt = VT_BSTR;
  out.bstrVal = SysAllocString(s);
  return out;
}

// Draws the control into an 8 by 8 memory bitmap and reads one pixel near the middle. Returns
// CLR_INVALID when the control has no IViewObject or Draw fails.
COLORREF DrawnColour(IUnknown* control) {
  ComPtr<IViewObject> view;
  if (FAILED(control->QueryInterface(IID_IViewObject, view.put_void()))) return CLR_INVALID;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = 8;
  bi.bmiHeader.biHeight = 8;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bmp);
  const RECTL bounds{0, 0, 8, 8};
  COLORREF colour = CLR_INVALID;
  if (SUCCEEDED(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr,
                           nullptr, 0))) {
    // GDI may batch drawing, so it must be flushed before the bitmap's memory is read directly.
    GdiFlush();
    const auto pixel = static_cast<const DWORD*>(bits)[4 * 8 + 4];  // 0x00RRGGBB in a DIB
    // Swaps red and blue for COLORREF: a yellow pixel 0x00FFFF00 becomes 0x0000FFFF, which is
    // 65535.
    colour = RGB((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
  }
  // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
  // back first.
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
  return colour;
}

std::wstring ErrorDescription() {
  ComPtr<IErrorInfo> info;
  // GetErrorInfo hands over the thread's error object and clears it, so a second call finds
  // nothing. With none set it returns S_FALSE, a success code, hence the comparison with S_OK.
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
  BSTR text = nullptr;
  info->GetDescription(&text);
  std::wstring out = text != nullptr ? text : L"";
  SysFreeString(text);
  return out;
}

}  // namespace gyrovane::comtest
