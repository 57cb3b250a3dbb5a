// The four entry points of the in-process server and its class factory.
#include <memory>

#include "com/automation.h"
#include "com/control.h"
#include "com/module.h"
#include "com/registration.h"
#include "link/d2xx_link.h"

namespace gyrovane::com {

namespace {

// One factory for the process; while a client holds it, the DLL stays loaded.
class ClassFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    LockModule();
    return 2;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    UnlockModule();
    return 1;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The sensor is reached through the vendor's D2XX library, found next to the host
    // program or in the system directory when the first open needs it.
    std::unique_ptr<link::Link> link;
    const HRESULT hr = Guarded(IID_IClassFactory, [&] {
      link = std::make_unique<link::D2xxLink>();
      return S_OK;
    });
    if (FAILED(hr)) return hr;
    return Control::Create(std::move(link), riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      LockModule();
    } else {
      UnlockModule();
    }
    return S_OK;
  }
};

ClassFactory g_factory;

}  // namespace

}  // namespace gyrovane::com

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (clsid != CLSID_Gyrovane) return CLASS_E_CLASSNOTAVAILABLE;
  return gyrovane::com::g_factory.QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow() {
  return gyrovane::com::ModuleInUse() ? S_FALSE : S_OK;
}

STDAPI DllRegisterServer() {
  return gyrovane::com::RegisterServer();
}

STDAPI DllUnregisterServer() {
  return gyrovane::com::UnregisterServer();
}
