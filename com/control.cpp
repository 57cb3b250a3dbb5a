// The control's identity, its automation interface and the Host services the core calls.
#include "com/control.h"

#include <string>

#include "com/about_dialog.h"
#include "com/automation.h"
#include "com/module.h"

namespace gyrovane::com {

namespace {

// Used to start, stop and recognise the timer on timer_window_; timer ids are per window, so it
// cannot clash with the host's.
constexpr UINT_PTR kTimerId = 1;

// The dispatch ids of the event interface's three events.
constexpr DISPID kINSErrorDispid = 1;
constexpr DISPID kINSDataReceivedDispid = 2;
constexpr DISPID kINSLabelDispid = 3;

// Holds a reference for a scope: an event handler or a timer tick may let the host drop its
// last reference, and the object must survive until the code running on it has returned.
class KeepAlive {
 public:
  // Callers cast to _Gyrovane first, because Control reaches IUnknown through several bases and a
  // direct conversion would be ambiguous.
  explicit KeepAlive(IUnknown* o) : o_(o) { o_->AddRef(); }
  ~KeepAlive() { o_->Release(); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

 private:
  IUnknown* o_;
};

// A call without a result leaves VT_EMPTY, which a script sees as Empty; otherwise the number goes
// out as a 16-bit integer.
void ToVariant(VariantResult r, VARIANT* out) {
  VariantInit(out);
  if (r.has_value()) {
    out->vt = VT_I2;
    out->iVal = *r;
  }
}

}  // namespace

// Builds the control inside Guarded, so that a throwing constructor becomes an HRESULT. In that
// case `control` stays null and there is nothing to release.
HRESULT Control::Create(std::unique_ptr<link::Link> link, REFIID iid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  Control* control = nullptr;
  const HRESULT hr = Guarded(IID_IUnknown, [&] {
    control = new Control(std::move(link));
    return control->QueryInterface(iid, ppv);
  });
  // Gives up the reference the object was created with. After a successful QueryInterface the
  // caller's reference keeps it alive; after a failed one this call destroys it.
  if (control != nullptr) control->Release();
  return hr;
}

Control::Control(std::unique_ptr<link::Link> link)
    : link_(std::move(link)),
      events_(*this, DIID___Gyrovane, true),
      property_notify_(*this, IID_IPropertyNotifySink, false),
      core_(*this, *link_) {
  // When a constructor throws, the destructor does not run, so the local guard gives the module
  // lock back on the error paths below. It is disarmed once the timer window exists.
  LockModule();
  struct Unlock {
    bool armed = true;
    ~Unlock() {
      if (armed) UnlockModule();
    }
  } unlock;

  dispatch_info_ = TypeInfoOf(IID__Gyrovane);
  // Index -1 asks a dual interface's dispatch description for its vtable counterpart. Invoke needs
  // that one, because DispInvoke calls through the vtable; GetTypeInfo hands out the dispatch
  // half.
  HREFTYPE vtable_ref = 0;
  if (FAILED(dispatch_info_->GetRefTypeOfImplType(static_cast<UINT>(-1), &vtable_ref)) ||
      FAILED(dispatch_info_->GetRefTypeInfo(vtable_ref, vtable_info_.put()))) {
    throw std::runtime_error("the dual interface has no vtable half");
  }
  // Looked up once and kept for PropertyChanged, which compares against the same name.
  LPOLESTR serial_name = const_cast<LPOLESTR>(Wide(Gyrovane::kSerialProperty.data()));
  vtable_info_->GetIDsOfNames(&serial_name, 1, &serial_dispid_);

  // Converts twips (1440 to the inch) to HIMETRIC (2540 to the inch), the unit OLE extents use.
  // MulDiv multiplies in 64 bits and rounds: 567 twips would give 1000.
  const int himetric = MulDiv(kFaceTwips, 2540, 1440);
  extent_ = {himetric, himetric};

  AcquireWindowClasses(&FaceProc, &TimerProc);
  // A message-only window: the timer needs no container and no display, so the control also
  // works when a script host creates it with nothing to site it in.
  timer_window_ = CreateWindowExW(0, kTimerWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  ModuleInstance(), this);
  if (timer_window_ == nullptr) {
    // The classes were acquired just above and the destructor will not run, so they are released
    // by hand before the throw.
    ReleaseWindowClasses();
    throw std::runtime_error("the timer window cannot be created");
  }
  unlock.armed = false;
  core_.Initialize();
}

Control::~Control() {
  // Either slot may be null, for instance when the control never got a face window. The classes
  // are released only after both windows are gone, since Windows will not unregister a class that
  // still has windows.
  for (HWND* w : {&face_window_, &timer_window_}) {
    if (*w == nullptr) continue;
    // The window must not reach this object while it is being destroyed.
    SetWindowLongPtrW(*w, GWLP_USERDATA, 0);
    if (w == &timer_window_) KillTimer(*w, kTimerId);
    DestroyWindow(*w);
    *w = nullptr;
  }
  ReleaseWindowClasses();
  UnlockModule();
}

// --- IUnknown ----------------------------------------------------------------------------------

HRESULT Control::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  void* p = nullptr;
  // Each cast selects the base whose vtable matches the requested interface; returning `this`
  // uncast would give the caller the wrong one. IUnknown comes from the same base every time, as
  // COM requires for comparing identities.
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID__Gyrovane) {
    p = static_cast<_Gyrovane*>(this);
  } else if (riid == IID_IProvideClassInfo || riid == IID_IProvideClassInfo2) {
    p = static_cast<IProvideClassInfo2*>(this);
  } else if (riid == IID_IConnectionPointContainer) {
    p = static_cast<IConnectionPointContainer*>(this);
  } else if (riid == IID_IPersist || riid == IID_IPersistStreamInit) {
    p = static_cast<IPersistStreamInit*>(this);
  } else if (riid == IID_IPersistPropertyBag) {
    p = static_cast<IPersistPropertyBag*>(this);
  } else if (riid == IID_IPersistStorage) {
    p = static_cast<IPersistStorage*>(this);
  } else if (riid == IID_IOleObject) {
    p = static_cast<IOleObject*>(this);
  } else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceObject) {
    p = static_cast<IOleInPlaceObject*>(this);
  } else if (riid == IID_IOleInPlaceActiveObject) {
    p = static_cast<IOleInPlaceActiveObject*>(this);
  } else if (riid == IID_IOleControl) {
    p = static_cast<IOleControl*>(this);
  } else if (riid == IID_IViewObject || riid == IID_IViewObject2) {
    p = static_cast<IViewObject2*>(this);
  } else if (riid == IID_ISupportErrorInfo) {
    p = static_cast<ISupportErrorInfo*>(this);
  }
  *ppv = p;
  if (p == nullptr) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG Control::AddRef() {
  return static_cast<ULONG>(++refs_);
}

ULONG Control::Release() {
  // Nothing of the object may be touched after the delete, so the return value comes from the
  // local.
  const long left = --refs_;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

// --- IDispatch ---------------------------------------------------------------------------------

HRESULT Control::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT Control::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  // There is one type description, at index 0. The temporary ComPtr below adds a reference and
  // detach passes it to the caller.
  if (index != 0) return DISP_E_BADINDEX;
  *info = ComPtr<ITypeInfo>(dispatch_info_).detach();
  return S_OK;
}

HRESULT Control::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  // riid is a reserved argument that automation requires to be IID_NULL.
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  return DispGetIDsOfNames(vtable_info_.get(), names, count, ids);
}

HRESULT Control::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* excep, UINT* arg_err) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  // The type information calls the vtable method and converts the arguments; a method that
  // fails with error information comes back as DISP_E_EXCEPTION with its description.
  return DispInvoke(static_cast<_Gyrovane*>(this), vtable_info_.get(), id, flags, params, result,
                    excep, arg_err);
}

// --- _Gyrovane ---------------------------------------------------------------------------------

HRESULT Control::GetField(std::int32_t Gyrovane::*field, LONG* value) {
  if (value == nullptr) return E_POINTER;
  *value = core_.*field;
  return S_OK;
}

HRESULT Control::PutField(std::int32_t Gyrovane::*field, LONG value) {
  core_.*field = value;
  return S_OK;
}

// Puts back the WM_QUIT that ProcessPendingMessages took from the queue, so that the host's own
// message loop sees it and ends. It must wait until the core's call has returned: posted earlier,
// the next round of the pump would swallow it again.
void Control::RepostQuit() {
  if (!quit_pending_) return;
  quit_pending_ = false;
  PostQuitMessage(static_cast<int>(quit_code_));
}

// Common path of the core calls without arguments. The result is initialised before the call, so
// the caller holds a valid empty VARIANT even when the core throws.
HRESULT Control::VariantCall(VARIANT* result, VariantResult (Gyrovane::*call)()) {
  if (result == nullptr) return E_POINTER;
  VariantInit(result);
  return Guarded(IID__Gyrovane, [&] {
    const VariantResult r = (core_.*call)();
    RepostQuit();
    ToVariant(r, result);
    return S_OK;
  });
}

// The same for the setters, whose enum arguments arrive here as plain 32-bit numbers; whether a
// value is acceptable is left to the core.
HRESULT Control::SettingCall(VARIANT* result, VariantResult (Gyrovane::*call)(std::int32_t),
                             std::int32_t value) {
  if (result == nullptr) return E_POINTER;
  VariantInit(result);
  return Guarded(IID__Gyrovane, [&] {
    ToVariant((core_.*call)(value), result);
    return S_OK;
  });
}

HRESULT Control::SetParameters(BSTR ParString, LONG* result) {
  if (result == nullptr) return E_POINTER;
  // A null BSTR reaches the core as an empty string. The result is written only if the core
  // returns normally.
  return Guarded(IID__Gyrovane, [&] {
    *result = core_.SetParameters(ToU16(ParString));
    return S_OK;
  });
}

HRESULT Control::INSOpen(BSTR OpenString, LONG* result) {
  if (result == nullptr) return E_POINTER;
  return Guarded(IID__Gyrovane, [&] {
    *result = core_.INSOpen(ToU16(OpenString));
    // Opening can also have met a WM_QUIT while the core pumped messages, as in VariantCall.
    RepostQuit();
    return S_OK;
  });
}

HRESULT Control::INSStart(VARIANT* result) {
  return VariantCall(result, &Gyrovane::INSStart);
}
HRESULT Control::INSClose(VARIANT* result) {
  return VariantCall(result, &Gyrovane::INSClose);
}

HRESULT Control::setINSGain(::enuINSGain New_INSGain, VARIANT* result) {
  return SettingCall(result, &Gyrovane::setINSGain, New_INSGain);
}
HRESULT Control::setINSFilter(::enuINSFilter New_INSFilter, VARIANT* result) {
  return SettingCall(result, &Gyrovane::setINSFilter, New_INSFilter);
}
HRESULT Control::setINSInterleave(::enuINSInterleave New_INSInterleave, VARIANT* result) {
  return SettingCall(result, &Gyrovane::setINSInterleave, New_INSInterleave);
}

HRESULT Control::get_INSSerialNumber(BSTR* value) {
  if (value == nullptr) return E_POINTER;
  *value = nullptr;
  return Guarded(IID__Gyrovane, [&] {
    *value = Bstr(core_.INSSerialNumber()).detach();
    return S_OK;
  });
}

HRESULT Control::get_INSFilter(::enuINSFilter* value) {
  if (value == nullptr) return E_POINTER;
  *value = static_cast<::enuINSFilter>(core_.INSFilter());
  return S_OK;
}

HRESULT Control::get_INSInterleave(LONG* value) {
  if (value == nullptr) return E_POINTER;
  *value = core_.INSInterleave();
  return S_OK;
}

HRESULT Control::get_INSGain(::enuINSGain* value) {
  if (value == nullptr) return E_POINTER;
  *value = static_cast<::enuINSGain>(core_.INSGain());
  return S_OK;
}

HRESULT Control::get_BackColor(LONG* value) {
  if (value == nullptr) return E_POINTER;
  *value = core_.BackColor();
  return S_OK;
}

HRESULT Control::ShowAboutBox() {
  return Guarded(IID__Gyrovane, [&] {
    core_.ShowAboutBox();
    return S_OK;
  });
}

// --- IProvideClassInfo2, ISupportErrorInfo ----------------------------------------------------

HRESULT Control::GetClassInfo(ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  // This describes the coclass with its incoming and outgoing interfaces, unlike GetTypeInfo,
  // which describes the automation interface alone.
  return Guarded(IID_IProvideClassInfo, [&] {
    *info = TypeInfoOf(CLSID_Gyrovane).detach();
    return S_OK;
  });
}

HRESULT Control::GetGUID(DWORD kind, GUID* guid) {
  if (guid == nullptr) return E_POINTER;
  // Names the event interface, so a host can find the right connection point without reading type
  // information. It is the only kind of GUID defined for this call.
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *guid = GUID_NULL;
    return E_INVALIDARG;
  }
  *guid = DIID___Gyrovane;
  return S_OK;
}

HRESULT Control::InterfaceSupportsErrorInfo(REFIID riid) {
  // Callers ask this before they trust the thread's error object; Guarded fills that in under
  // IID__Gyrovane for the methods of this interface.
  return riid == IID__Gyrovane ? S_OK : S_FALSE;
}

// --- IConnectionPointContainer -----------------------------------------------------------------

HRESULT Control::EnumConnectionPoints(IEnumConnectionPoints** e) {
  // The temporary pointers add references that count on this control, so it lives at least as long
  // as the enumerator. A null `e` is rejected by the callee.
  return Guarded(IID_IConnectionPointContainer, [&] {
    return NewConnectionPointEnumerator(
        {ComPtr<IConnectionPoint>(&events_), ComPtr<IConnectionPoint>(&property_notify_)}, e);
  });
}

HRESULT Control::FindConnectionPoint(REFIID riid, IConnectionPoint** cp) {
  if (cp == nullptr) return E_POINTER;
  *cp = nullptr;
  if (riid == DIID___Gyrovane) {
    *cp = &events_;
  } else if (riid == IID_IPropertyNotifySink) {
    *cp = &property_notify_;
  } else {
    return CONNECT_E_NOCONNECTION;
  }
  (*cp)->AddRef();
  return S_OK;
}

// --- Host --------------------------------------------------------------------------------------

// The handlers get the arguments by reference. The core ignores what comes back, but the core's
// variables get it all the same, as the by-reference contract says.
void Control::OnError(std::int32_t& number) {
  // LONG and std::int32_t are distinct types here, so the handlers get the address of a LONG and
  // the value is copied back afterwards. With several sinks, each sees what the one before it
  // left.
  LONG value = number;
  VARIANTARG arg;
  VariantInit(&arg);
  arg.vt = VT_BYREF | VT_I4;
  arg.plVal = &value;
  RaiseEvent(kINSErrorDispid, &arg);
  number = value;
}

void Control::OnDataReceived() {
  RaiseEvent(kINSDataReceivedDispid, nullptr);
}

void Control::OnLabel(std::u16string& text) {
  // A handler may free this string and put another in its place. The wrapper owns whatever is in
  // the slot at the end, and the text is copied out before it goes.
  Bstr value(text);
  VARIANTARG arg;
  VariantInit(&arg);
  arg.vt = VT_BYREF | VT_BSTR;
  arg.pbstrVal = value.slot();
  RaiseEvent(kINSLabelDispid, &arg);
  text = value.str();
}

void Control::RaiseEvent(DISPID id, VARIANTARG* arg) {
  // Runs over a copy of the list, because a handler may advise or unadvise during the call. The
  // cast to IDispatch holds because Advise accepted each sink as the event dispinterface, which
  // derives from it, or as IDispatch itself.
  const auto sinks = events_.Sinks<IDispatch>();
  if (sinks.empty()) return;
  KeepAlive alive(static_cast<_Gyrovane*>(this));
  DISPPARAMS params{arg, nullptr, arg != nullptr ? 1u : 0u, 0};
  for (const auto& sink : sinks) {
    // The HRESULT is dropped on purpose: a sink that fails does not keep the others from getting
    // the event, and the core does not hear of it.
    sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                 nullptr);
  }
}

void Control::PropertyChanged(std::u16string_view name) {
  // Set before the early return below, so the change counts as unsaved even when nobody listens.
  dirty_ = true;
  // Stays DISPID_UNKNOWN if the name is not in the type information; the sinks are then told that
  // something changed without learning what.
  DISPID id = DISPID_UNKNOWN;
  if (name == Gyrovane::kSerialProperty) {
    id = serial_dispid_;
  } else {
    // A string_view need not end in a zero, which GetIDsOfNames relies on.
    std::u16string copy(name);
    LPOLESTR text = const_cast<LPOLESTR>(Wide(copy));
    vtable_info_->GetIDsOfNames(&text, 1, &id);
  }
  const auto sinks = property_notify_.Sinks<IPropertyNotifySink>();
  if (sinks.empty()) return;
  KeepAlive alive(static_cast<_Gyrovane*>(this));
  for (const auto& sink : sinks) sink->OnChanged(id);
}

// Empty when there is no client site or the site offers no IDispatch, as with a script host that
// never sites the control.
ComPtr<IDispatch> Control::AmbientDispatch() const {
  return client_site_.as<IDispatch>(IID_IDispatch);
}

std::u16string Control::AmbientDisplayName() {
  // Asked each time: the container may rename the control while it lives.
  const ComPtr<IDispatch> ambient = AmbientDispatch();
  if (!ambient) return {};
  DISPPARAMS none{};
  Variant value;
  if (FAILED(ambient->Invoke(DISPID_AMBIENT_DISPLAYNAME, IID_NULL, LOCALE_USER_DEFAULT,
                             DISPATCH_PROPERTYGET, &none, value.get(), nullptr, nullptr))) {
    return {};
  }
  // Some containers may answer with another type, so the value is converted in place. Any failure
  // along the way yields an empty name rather than an error.
  if (value->vt != VT_BSTR && FAILED(VariantChangeType(value.get(), value.get(), 0, VT_BSTR))) {
    return {};
  }
  return ToU16(value->bstrVal);
}

void Control::SetFaceColor(std::int32_t bgr) {
  face_color_ = bgr;
  // No erase is requested because WM_PAINT covers the whole client area. Without a window, the
  // container learns of the new colour through the view sink alone.
  if (face_window_ != nullptr) InvalidateRect(face_window_, nullptr, FALSE);
  NotifyViewChange();
}

void Control::NotifyViewChange() {
  // Index -1 stands for the whole view, the only value OLE defines here.
  if (view_sink_) view_sink_->OnViewChange(DVASPECT_CONTENT, -1);
}

void Control::SetTimerEnabled(bool enabled) {
  if (enabled) {
    // SetTimer with the same window and id replaces the running timer, so enabling twice still
    // gives one timer, with its interval started afresh.
    SetTimer(timer_window_, kTimerId, pump::kTickMs, nullptr);
  } else {
    KillTimer(timer_window_, kTimerId);
  }
}

void Control::MessageBox(std::u16string_view text) {
  const std::u16string copy(text);  // zero-terminated
  // The box carries no caption of its own text: it shows the caption a box of this library gets
  // by default, the library's title (a null caption would show the system's "Error"). No owner;
  // task-modal, so the host's windows wait for the answer as they would for their own box.
  static const std::u16string caption = about::ThisLibrary().title;
  MessageBoxW(nullptr, Wide(copy), Wide(caption), MB_OK | MB_TASKMODAL);
}

void Control::ProcessPendingMessages() {
  // Sleeps until input or a posted message arrives (the 10 ms timer is one), so a wait
  // around this call costs next to nothing; the time-out only lets the caller look at its
  // clock when nothing at all happens.
  MsgWaitForMultipleObjectsEx(0, nullptr, pump::kTickMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  MSG msg;
  // The null window filter takes messages for every window of this thread, the host's included, so
  // its windows keep responding. It also means that host code, events and timer ticks can run
  // before this call returns.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // The quit is remembered here and posted again by RepostQuit. Leaving the loop keeps later
      // messages in the queue for the host.
      quit_pending_ = true;
      quit_code_ = msg.wParam;
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void Control::ShowAboutBox(const about::AboutTexts& texts) {
  ShowAboutDialog(ModuleInstance(), texts);
}

std::int64_t Control::MonotonicMs() {
  // Milliseconds since the system started, unaffected by changes to the clock. The 64-bit count
  // does not wrap after 49.7 days as the 32-bit one does.
  return static_cast<std::int64_t>(GetTickCount64());
}

// --- Windows -----------------------------------------------------------------------------------

namespace {
// Ties a window to its control: CreateWindowExW passes `this` along, and WM_NCCREATE stores it.
// The result is null for messages that arrive before that, and again once the destructor has
// cleared the slot, so both procedures must check it.
Control* FromWindow(HWND hwnd, UINT message, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  return reinterpret_cast<Control*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}
}  // namespace

LRESULT CALLBACK Control::TimerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Control* self = FromWindow(hwnd, message, lparam);
  if (message == WM_TIMER && wparam == kTimerId && self != nullptr) {
    KeepAlive alive(static_cast<_Gyrovane*>(self));
    // A C++ exception must not travel through the system's message dispatch, so Guarded catches
    // it; the HRESULT has no receiver here and is dropped.
    Guarded(IID_IUnknown, [&] {
      self->core_.TimerTick();
      return S_OK;
    });
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK Control::FaceProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Control* self = FromWindow(hwnd, message, lparam);
  if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // WM_PAINT fills everything
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint also marks the area as painted; without it Windows would keep sending WM_PAINT.
      HDC dc = BeginPaint(hwnd, &ps);
      RECT client;
      GetClientRect(hwnd, &client);
      HBRUSH brush = CreateSolidBrush(static_cast<COLORREF>(self->face_color_));
      FillRect(dc, &client, brush);
      DeleteObject(brush);
      EndPaint(hwnd, &ps);
      return 0;
    }
    // Windows sends this message only to window classes registered with CS_DBLCLKS. The core's
    // handler may run host code, hence the same reference and guard as for a timer tick.
    case WM_LBUTTONDBLCLK: {
      KeepAlive alive(static_cast<_Gyrovane*>(self));
      Guarded(IID_IUnknown, [&] {
        self->core_.DblClick();
        return S_OK;
      });
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

}  // namespace gyrovane::com
