// The ActiveX control: one COM object that owns a gyrovane::Gyrovane and is its Host. It
// translates between the automation world (BSTR, VARIANT, HRESULT, connection points, property
// stores) and the core, and owns the Windows-only pieces: the timer window, the face window,
// message boxes and the About dialog.
#pragma once

#include <windows.h>
// The other system headers need windows.h first.
#include <ocidl.h>
#include <olectl.h>

#include <memory>

#include "com/com_ptr.h"
#include "com/connection_point.h"
#include "com/gyrovane_idl.h"

// The core's host interface has a member of this name; the API is called by its W name here.
#undef MessageBox

#include "control/gyrovane.h"
#include "control/host.h"
#include "link/link.h"

namespace gyrovane::com {

// The status the control gives containers in the registry and through GetMiscStatus.
inline constexpr DWORD kMiscStatus = OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE |
                                     OLEMISC_INSIDEOUT | OLEMISC_ACTIVATEWHENVISIBLE |
                                     OLEMISC_SETCLIENTSITEFIRST;
// The face's design size.
inline constexpr int kFaceTwips = 336;

// Calls from the container arrive through the public bases and go on to core_; the core answers
// through Host, a private base so that outside code cannot convert a Control to it. A method that
// several interfaces share needs only one override: GetWindow serves both in-place interfaces, and
// GetClassID serves the three persistence ones. IUnknown is reachable through many bases, so a
// conversion to it must first name one of them, or it is ambiguous.
class Control final : public _Gyrovane,
                      public IProvideClassInfo2,
                      public IConnectionPointContainer,
                      public IPersistStreamInit,
                      public IPersistPropertyBag,
                      public IPersistStorage,
                      public IOleObject,
                      public IOleInPlaceObject,
                      public IOleInPlaceActiveObject,
                      public IOleControl,
                      public IViewObject2,
                      public ISupportErrorInfo,
                      private Host {
 public:
  // Creates a control on `link` (the D2XX library in the product) with one reference.
  static HRESULT Create(std::unique_ptr<link::Link> link, REFIID iid, void** ppv);

  // --- IUnknown ---
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // --- IDispatch ---
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                          DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags,
                                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                                   UINT* arg_err) override;

  // --- _Gyrovane: the 32 read/write fields, then the methods and read-only properties ---
#define GYROVANE_FIELD_ACCESSORS(NAME)                         \
  HRESULT STDMETHODCALLTYPE get_##NAME(LONG* value) override { \
    return GetField(&Gyrovane::NAME, value);                   \
  }                                                            \
  HRESULT STDMETHODCALLTYPE put_##NAME(LONG value) override {  \
    return PutField(&Gyrovane::NAME, value);                   \
  }
  // Each name in the list becomes a get_ and put_ pair that passes a pointer to the core member of
  // the same name. A name added to the list therefore needs a std::int32_t member in Gyrovane and
  // matching methods in the _Gyrovane interface, or the overrides do not compile.
  GYROVANE_PUBLIC_FIELDS(GYROVANE_FIELD_ACCESSORS)
#undef GYROVANE_FIELD_ACCESSORS

  HRESULT STDMETHODCALLTYPE SetParameters(BSTR ParString, LONG* result) override;
  HRESULT STDMETHODCALLTYPE INSOpen(BSTR OpenString, LONG* result) override;
  HRESULT STDMETHODCALLTYPE INSStart(VARIANT* result) override;
  HRESULT STDMETHODCALLTYPE INSClose(VARIANT* result) override;
  HRESULT STDMETHODCALLTYPE setINSGain(::enuINSGain New_INSGain, VARIANT* result) override;
  HRESULT STDMETHODCALLTYPE setINSFilter(::enuINSFilter New_INSFilter, VARIANT* result) override;
  HRESULT STDMETHODCALLTYPE setINSInterleave(::enuINSInterleave New_INSInterleave,
                                             VARIANT* result) override;
  HRESULT STDMETHODCALLTYPE get_INSSerialNumber(BSTR* value) override;
  HRESULT STDMETHODCALLTYPE get_INSFilter(::enuINSFilter* value) override;
  HRESULT STDMETHODCALLTYPE get_INSInterleave(LONG* value) override;
  HRESULT STDMETHODCALLTYPE get_INSGain(::enuINSGain* value) override;
  HRESULT STDMETHODCALLTYPE get_BackColor(LONG* value) override;
  HRESULT STDMETHODCALLTYPE ShowAboutBox() override;

  // --- IProvideClassInfo2 ---
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** info) override;
  HRESULT STDMETHODCALLTYPE GetGUID(DWORD kind, GUID* guid) override;

  // --- IConnectionPointContainer ---
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** e) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** cp) override;

  // --- IPersist, IPersistStreamInit, IPersistPropertyBag, IPersistStorage ---
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override;
  // Answers S_OK for changed and S_FALSE for unchanged. Both are success codes, so a caller that
  // tests with SUCCEEDED learns nothing.
  HRESULT STDMETHODCALLTYPE IsDirty() override;
  // The whole stream is parsed into a MemoryStore before the core reads from it, so a truncated or
  // malformed stream returns an error and leaves the core's properties and dirty_ as they were.
  HRESULT STDMETHODCALLTYPE Load(IStream* stream) override;
  HRESULT STDMETHODCALLTYPE Save(IStream* stream, BOOL clear_dirty) override;
  // Writes the properties to a MemoryStore and adds up the stream form: 8 bytes for tag and count,
  // then 8 per value for its two lengths plus 2 per UTF-16 unit. A single value named "A" with
  // text "10" gives 8 + 8 + 2 * 3 = 22. Values equal to their default are left out, so the size
  // changes with the property values.
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* size) override;
  HRESULT STDMETHODCALLTYPE InitNew() override;
  // Values are read one at a time as the core asks for them, and one the bag cannot give becomes
  // the default, so a missing value does not fail the load.
  HRESULT STDMETHODCALLTYPE Load(IPropertyBag* bag, IErrorLog* log) override;
  // A failed write does not stop the later ones. The first failure is kept and returned, and
  // dirty_ is then left alone even when clear_dirty is true. With save_all, values equal to their
  // default are written too.
  HRESULT STDMETHODCALLTYPE Save(IPropertyBag* bag, BOOL clear_dirty, BOOL save_all) override;
  HRESULT STDMETHODCALLTYPE InitNew(IStorage* storage) override;
  // Opens the stream named Contents in the storage and passes it to the IStream overload, so both
  // forms share one byte layout.
  HRESULT STDMETHODCALLTYPE Load(IStorage* storage) override;
  // STGM_CREATE replaces an earlier Contents stream, so a shorter save leaves no old tail behind.
  HRESULT STDMETHODCALLTYPE Save(IStorage* storage, BOOL same_as_load) override;
  HRESULT STDMETHODCALLTYPE SaveCompleted(IStorage* storage) override;
  // No storage or stream pointer is kept between calls, so there is nothing to let go of here.
  HRESULT STDMETHODCALLTYPE HandsOffStorage() override;

  // --- IOleObject ---
  HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* site) override;
  HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** site) override;
  HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR app, LPCOLESTR obj) override;
  HRESULT STDMETHODCALLTYPE Close(DWORD save_option) override;
  HRESULT STDMETHODCALLTYPE SetMoniker(DWORD which, IMoniker* moniker) override;
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override;
  HRESULT STDMETHODCALLTYPE InitFromData(IDataObject* data, BOOL creation, DWORD) override;
  HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD, IDataObject** data) override;
  HRESULT STDMETHODCALLTYPE DoVerb(LONG verb, LPMSG msg, IOleClientSite* site, LONG index,
                                   HWND parent, LPCRECT pos) override;
  HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB** e) override;
  HRESULT STDMETHODCALLTYPE Update() override;
  HRESULT STDMETHODCALLTYPE IsUpToDate() override;
  HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID* clsid) override;
  HRESULT STDMETHODCALLTYPE GetUserType(DWORD form, LPOLESTR* type) override;
  HRESULT STDMETHODCALLTYPE SetExtent(DWORD aspect, SIZEL* size) override;
  HRESULT STDMETHODCALLTYPE GetExtent(DWORD aspect, SIZEL* size) override;
  HRESULT STDMETHODCALLTYPE Advise(IAdviseSink* sink, DWORD* cookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
  HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA** e) override;
  HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD aspect, DWORD* status) override;
  HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE* palette) override;

  // --- IOleWindow, IOleInPlaceObject, IOleInPlaceActiveObject ---
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* hwnd) override;
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL enter) override;
  HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override;
  HRESULT STDMETHODCALLTYPE UIDeactivate() override;
  HRESULT STDMETHODCALLTYPE SetObjectRects(LPCRECT pos, LPCRECT clip) override;
  HRESULT STDMETHODCALLTYPE ReactivateAndUndo() override;
  // windows.h defines this name as a macro, and the interface in ocidl.h's headers was declared
  // under its expansion. Undefining it before this point, as is done for MessageBox, would leave
  // the override without a base method to match.
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG msg) override;
  HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL activate) override;
  HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL activate) override;
  HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT border, IOleInPlaceUIWindow* window,
                                         BOOL frame) override;
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL enable) override;

  // --- IOleControl ---
  HRESULT STDMETHODCALLTYPE GetControlInfo(CONTROLINFO* info) override;
  HRESULT STDMETHODCALLTYPE OnMnemonic(MSG* msg) override;
  HRESULT STDMETHODCALLTYPE OnAmbientPropertyChange(DISPID id) override;
  HRESULT STDMETHODCALLTYPE FreezeEvents(BOOL freeze) override;

  // --- IViewObject, IViewObject2 ---
  HRESULT STDMETHODCALLTYPE Draw(DWORD aspect, LONG index, void* aspect_info,
                                 DVTARGETDEVICE* device, HDC target, HDC hdc, LPCRECTL bounds,
                                 LPCRECTL wbounds, BOOL(STDMETHODCALLTYPE* cont)(ULONG_PTR),
                                 ULONG_PTR cont_arg) override;
  HRESULT STDMETHODCALLTYPE GetColorSet(DWORD aspect, LONG index, void* aspect_info,
                                        DVTARGETDEVICE* device, HDC target,
                                        LOGPALETTE** colors) override;
  HRESULT STDMETHODCALLTYPE Freeze(DWORD aspect, LONG index, void* aspect_info,
                                   DWORD* freeze) override;
  HRESULT STDMETHODCALLTYPE Unfreeze(DWORD freeze) override;
  HRESULT STDMETHODCALLTYPE SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override;
  HRESULT STDMETHODCALLTYPE GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) override;
  HRESULT STDMETHODCALLTYPE GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device,
                                      LPSIZEL size) override;

  // --- ISupportErrorInfo ---
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

 private:
  // Private, as is the destructor: outside code can neither put a Control on the stack nor delete
  // one, which would bypass the reference count.
  explicit Control(std::unique_ptr<link::Link> link);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // --- Host: what the core asks of its container ---
  void OnError(std::int32_t& number) override;
  void OnDataReceived() override;
  // The text is a non-const reference, so whatever the override leaves in it is what the core sees
  // after the call.
  void OnLabel(std::u16string& text) override;
  void PropertyChanged(std::u16string_view name) override;
  std::u16string AmbientDisplayName() override;
  void SetFaceColor(std::int32_t bgr) override;
  void SetTimerEnabled(bool enabled) override;
  void MessageBox(std::u16string_view text) override;
  void ProcessPendingMessages() override;
  void ShowAboutBox(const about::AboutTexts& texts) override;
  std::int64_t MonotonicMs() override;

  // Calls every event sink's handler with the dispatch id and at most one by-reference argument.
  void RaiseEvent(DISPID id, VARIANTARG* arg);

  // The pointer to member chooses the field, so one body serves the getters of the whole list.
  HRESULT GetField(std::int32_t Gyrovane::*field, LONG* value);
  HRESULT PutField(std::int32_t Gyrovane::*field, LONG value);
  HRESULT VariantCall(VARIANT* result, VariantResult (Gyrovane::*call)());
  HRESULT SettingCall(VARIANT* result, VariantResult (Gyrovane::*call)(std::int32_t),
                      std::int32_t value);
  // A WM_QUIT taken from the queue inside a wait goes back once the call is over, so the
  // host's message loop still sees it.
  void RepostQuit();

  // Can be repeated: the site is told, the window created and the UI activation announced only
  // where that has not been done yet. A failure after the site has been told is undone through
  // InPlaceDeactivate, so the control does not stay half active.
  HRESULT ActivateInPlace(bool ui_activate);
  void NotifyViewChange();
  ComPtr<IDispatch> AmbientDispatch() const;

  // Static, because Windows calls it without an object. ActivateInPlace passes this as the
  // creation parameter of the face window, which is how the creation messages carry the pointer.
  static LRESULT CALLBACK FaceProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK TimerProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  // A new object already counts its creator's reference, so taking and dropping another one during
  // creation cannot bring the count to zero.
  long refs_ = 1;
  // Declared before the core: the core closes a still-open link when it goes, so the link must
  // outlive it.
  std::unique_ptr<link::Link> link_;
  ComPtr<ITypeInfo> dispatch_info_;  // the dual interface's dispatch half
  ComPtr<ITypeInfo> vtable_info_;    // its vtable half, which DispInvoke calls through
  DISPID serial_dispid_ = DISPID_UNKNOWN;
  ConnectionPoint events_;
  ConnectionPoint property_notify_;

  HWND timer_window_ = nullptr;
  // Exists only while the control is in-place active: ActivateInPlace creates it and
  // InPlaceDeactivate destroys it. Hiding the control keeps it, so non-null does not mean visible.
  HWND face_window_ = nullptr;
  // Draw uses this as a COLORREF, with red in the low byte: 0x0000FF is red and 0xFF0000 is blue.
  std::int32_t face_color_ = INSRED;  // the face's design colour
  // One HIMETRIC unit is 0.01 mm, 2540 to the inch, while twips are 1440 to the inch; 336 twips
  // are 336 * 2540 / 1440, or about 593 units.
  SIZEL extent_{};                    // HIMETRIC

  // Containers usually hold a reference to the control as well, so this makes a cycle that
  // SetClientSite(nullptr) breaks.
  ComPtr<IOleClientSite> client_site_;
  // Also serves as the in-place active state: non-null from the activation notice to the site
  // until InPlaceDeactivate moves it out.
  ComPtr<IOleInPlaceSite> inplace_site_;
  ComPtr<IOleInPlaceFrame> frame_;
  // May be null while active: a container whose document window is its frame window gives no
  // separate interface for it.
  ComPtr<IOleInPlaceUIWindow> document_;
  bool ui_active_ = false;
  // Null until the first Advise creates the holder, so each use has to test it.
  ComPtr<IOleAdviseHolder> ole_advise_;
  // There is a single view sink; a later SetAdvise replaces it together with its aspects and
  // flags.
  ComPtr<IAdviseSink> view_sink_;
  DWORD view_aspects_ = 0;
  DWORD view_flags_ = 0;

  bool dirty_ = false;
  // Kept apart from the code because 0 is a valid exit code and could not also mean that no quit
  // is waiting.
  bool quit_pending_ = false;
  WPARAM quit_code_ = 0;

  // Stays the last member: it is built after the others and destroyed before them, so the link,
  // event sinks and site pointers are still there while it shuts down.
  Gyrovane core_;
};

}  // namespace gyrovane::com
