#include "tests/com/allocator_watch.h"

// The other system headers need windows.h first.
#include <objbase.h>

namespace gyrovane::comtest {

namespace {

// The allocator's spy passes every request through unchanged and only looks at the blocks.
// Registered once and never revoked (a spy with blocks still out cannot be revoked at once);
// it counts only while a watch is in scope.
class Spy final : public IMallocSpy {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IMallocSpy) {
      *ppv = static_cast<IMallocSpy*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T size) override { return size; }
  void* STDMETHODCALLTYPE PostAlloc(void* actual) override { return actual; }
  void* STDMETHODCALLTYPE PreFree(void* request, BOOL) override { return Look(request); }
  void STDMETHODCALLTYPE PostFree(BOOL) override {}
  SIZE_T STDMETHODCALLTYPE PreRealloc(void* request, SIZE_T size, void** new_request,
                                      BOOL) override {
    *new_request = Look(request);
    return size;
  }
  void* STDMETHODCALLTYPE PostRealloc(void* actual, BOOL) override { return actual; }
  void* STDMETHODCALLTYPE PreGetSize(void* request, BOOL) override { return Look(request); }
  SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T size, BOOL) override { return size; }
  void* STDMETHODCALLTYPE PreDidAlloc(void* request, BOOL) override { return request; }
  int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
  void STDMETHODCALLTYPE PreHeapMinimize() override {}
  void STDMETHODCALLTYPE PostHeapMinimize() override {}

  bool registered = false;
  const BYTE* low = nullptr;
  const BYTE* high = nullptr;
  volatile LONG touches = 0;

 private:
  void* Look(void* request) {
    const auto* p = static_cast<const BYTE*>(request);
    if (p >= low && p < high) InterlockedIncrement(&touches);
    return request;
  }
};

Spy& TheSpy() {
  static Spy spy;
  return spy;
}

}  // namespace

AllocatorWatch::AllocatorWatch(const void* low, const void* high) {
  Spy& spy = TheSpy();
  if (!spy.registered) {
    spy.registered = SUCCEEDED(CoRegisterMallocSpy(&spy));
    // Wine's allocator looks up every block in its list of blocks allocated under a spy, and
    // that list exists only from the first such block on: one is kept for good.
    if (spy.registered) CoTaskMemAlloc(16);
  }
  watching_ = spy.registered;
  spy.touches = 0;
  spy.low = static_cast<const BYTE*>(low);
  spy.high = static_cast<const BYTE*>(high);
}

AllocatorWatch::~AllocatorWatch() {
  Spy& spy = TheSpy();
  spy.low = spy.high = nullptr;
}

int AllocatorWatch::touches() const {
  return static_cast<int>(TheSpy().touches);
}

}  // namespace gyrovane::comtest
