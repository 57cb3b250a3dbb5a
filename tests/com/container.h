// The pieces of a container that the tests drive the control with: an event sink, a
// property-changed sink, a property bag, a client site with ambient properties and in-place
// activation, a message pump, and the test D2XX library's steering exports.
#pragma once

#include <windows.h>
// The other system headers need windows.h first.
#include <ocidl.h>
#include <olectl.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "com/com_ptr.h"
#include "com/gyrovane_idl.h"

namespace gyrovane::comtest {

using com::ComPtr;

// Reference counting for the test objects; they start with one reference, the creator's.
class RefCounted {
 public:
  long refs() const { return refs_; }

 protected:
  virtual ~RefCounted() = default;
  ULONG DoAddRef() { return static_cast<ULONG>(++refs_); }
  ULONG DoRelease() {
    const long left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 private:
  long refs_ = 1;
};

// One event as the sink received it.
struct FiredEvent {
  DISPID id = 0;
  std::vector<VARTYPE> types;
  LONG number = 0;    // INSError's ErrorNum
  std::wstring text;  // INSLabel's Label
};

class EventSink final : public IDispatch, public RefCounted {
 public:
  static ComPtr<EventSink> New() { return ComPtr<EventSink>::Attach(new EventSink); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT*, EXCEPINFO*, UINT*) override;

  int Count(DISPID id) const;
  std::vector<FiredEvent> events;
  // Runs inside the event, after it is recorded: a host's handler.
  std::function<void(DISPID, DISPPARAMS*)> handler;
};

class NotifySink final : public IPropertyNotifySink, public RefCounted {
 public:
  static ComPtr<NotifySink> New() { return ComPtr<NotifySink>::Attach(new NotifySink); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }
  HRESULT STDMETHODCALLTYPE OnChanged(DISPID id) override;
  HRESULT STDMETHODCALLTYPE OnRequestEdit(DISPID) override { return S_OK; }
  std::vector<DISPID> changed;
};

// A property bag over a map; Read of a missing name fails as the interface says.
class PropertyBag final : public IPropertyBag, public RefCounted {
 public:
  static ComPtr<PropertyBag> New() { return ComPtr<PropertyBag>::Attach(new PropertyBag); }
  ~PropertyBag() override;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }
  HRESULT STDMETHODCALLTYPE Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override;
  HRESULT STDMETHODCALLTYPE Write(LPCOLESTR name, VARIANT* value) override;

  void PutText(const std::wstring& name, const std::wstring& value);
  void PutLong(const std::wstring& name, LONG value);
  bool Has(const std::wstring& name) const { return values.count(name) != 0; }
  std::wstring Text(const std::wstring& name) const;
  std::map<std::wstring, VARIANT> values;
  // Read of a missing name runs this on the caller's VARIANT before it fails, as a bag that
  // leaves its scratch there would; unset, the VARIANT is left as it came.
  std::function<void(VARIANT*)> on_missing;
  // Each VARIANT as a caller handed it to Read (shallow copies: nothing in them is owned).
  std::vector<VARIANT> handed_in;
};

// A client site that answers the ambient display name and lets the control activate in place
// in `parent` at `position`.
class TestSite final : public IOleClientSite,
                       public IOleInPlaceSite,
                       public IDispatch,
                       public RefCounted {
 public:
  static ComPtr<TestSite> New() { return ComPtr<TestSite>::Attach(new TestSite); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }
  // IOleClientSite
  HRESULT STDMETHODCALLTYPE SaveObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** m) override;
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** c) override;
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }
  // IOleWindow, IOleInPlaceSite
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* hwnd) override;
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override;
  HRESULT STDMETHODCALLTYPE OnUIActivate() override;
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc,
                                             LPRECT pos, LPRECT clip,
                                             LPOLEINPLACEFRAMEINFO info) override;
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override;
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override;
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }
  // IDispatch: the ambient properties
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*,
                                   VARIANT* result, EXCEPINFO*, UINT*) override;

  std::wstring display_name = L"Gyrovane1";
  HWND parent = nullptr;
  RECT position{10, 10, 32, 32};
  int inplace_activations = 0, inplace_deactivations = 0, ui_activations = 0, ui_deactivations = 0,
      ambient_reads = 0;
};

// A top-level window for in-place activation.
class ParentWindow {
 public:
  ParentWindow();
  ~ParentWindow();
  ParentWindow(const ParentWindow&) = delete;
  ParentWindow& operator=(const ParentWindow&) = delete;
  HWND get() const { return hwnd_; }

 private:
  HWND hwnd_;
};

// A call that runs when this thread next dispatches its messages, as a host's own window
// would run code inside the control's waits.
class PostedCall {
 public:
  explicit PostedCall(std::function<void()> call);
  ~PostedCall();
  PostedCall(const PostedCall&) = delete;
  PostedCall& operator=(const PostedCall&) = delete;
  void Post();

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  std::function<void()> call_;
  HWND hwnd_;
};

// Dispatches this thread's messages until `done` or the time limit (a failure, not a
// measurement); true when `done` came true.
bool PumpUntil(const std::function<bool()>& done, DWORD limit_ms = 10000);
// Dispatches messages for a while.
void PumpFor(DWORD ms);

// The test D2XX library next to this program, the one the control loads.
class FakeSensor {
 public:
  FakeSensor();
  int Control(const char* command);
  long long Query(const char* question);

 private:
  using ControlFn = int(WINAPI*)(const char*);
  using QueryFn = long long(WINAPI*)(const char*);
  ControlFn control_ = nullptr;
  QueryFn query_ = nullptr;
};

// Connects a sink to one of the control's connection points for a scope.
class Advised {
 public:
  Advised(IUnknown* control, REFIID iid, IUnknown* sink);
  ~Advised();
  Advised(const Advised&) = delete;
  Advised& operator=(const Advised&) = delete;
  DWORD cookie() const { return cookie_; }

 private:
  ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
};

// A new control, created as a container creates it: from the registered class.
ComPtr<_Gyrovane> NewControl();
// Initialised as new (InitNew), as a container does for a control just placed on a form.
ComPtr<_Gyrovane> NewInitialisedControl();

// Late-bound calls, by name, as script hosts make them.
HRESULT GetByName(IDispatch* d, const wchar_t* name, VARIANT* result);
HRESULT PutByName(IDispatch* d, const wchar_t* name, VARIANT value);
HRESULT CallByName(IDispatch* d, const wchar_t* name, std::vector<VARIANT> args, VARIANT* result,
                   EXCEPINFO* excep = nullptr);
DISPID IdOf(IDispatch* d, const wchar_t* name);

VARIANT Long(LONG v);
VARIANT Text(const wchar_t* s);  // the caller frees it (CallByName does)

// The face's colour as IViewObject::Draw paints it (0x00BBGGRR).
COLORREF DrawnColour(IUnknown* control);

std::wstring ErrorDescription();  // from the thread's error information

}  // namespace gyrovane::comtest
