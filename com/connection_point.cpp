/*
 * Keeps the sinks a host has advised on one outgoing interface and hands out COM enumerators over
 * sinks and over connection points. Advise stores a sink under a cookie, Unadvise finds it again
 * by that cookie, and EnumConnections copies the list into an enumerator, so later changes to the
 * list do not reach an enumeration under way. A ConnectionPoint has no reference count of its own:
 * AddRef and Release go to its container. An enumerator counts its own references, starts at one
 * and deletes itself at zero.
 */
#include "com/connection_point.h"

#include <olectl.h>

#include <new>
#include <utility>

#include "com/module.h"

namespace gyrovane::com {

namespace {

// A snapshot enumerator over `Stored` items, handing out `Out` values that each carry their
// own reference (the caller releases them).
template <typename IEnum, typename Stored, typename Out, Out (*Copy)(const Stored&)>
class Enumerator final : public IEnum {
 public:
  // Clone comes through this constructor too, so each enumerator holds its own module lock until
  // its destructor gives it back.
  Enumerator(const IID& iid, std::vector<Stored> items, std::size_t pos = 0)
      : iid_(iid), items_(std::move(items)), pos_(pos) {
    LockModule();
  }
  ~Enumerator() { UnlockModule(); }
  Enumerator(const Enumerator&) = delete;
  Enumerator& operator=(const Enumerator&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == iid_) {
      *ppv = static_cast<IEnum*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count goes into a local because refs_ no longer exists after the delete.
    const long left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  HRESULT STDMETHODCALLTYPE Next(ULONG count, Out* out, ULONG* fetched) override {
    // COM lets a caller leave out `fetched` only when asking for one item; with more, it could not
    // tell how many slots were filled.
    if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
    ULONG n = 0;
    // With three items and pos_ at 2, Next(2) fills out[0], reports 1 fetched and returns S_FALSE.
    for (; n < count && pos_ < items_.size(); ++n, ++pos_) out[n] = Copy(items_[pos_]);
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    // Clamping to what is left keeps pos_ within the list: with three items and pos_ at 1, Skip(5)
    // stops at 3 and returns S_FALSE.
    const std::size_t left = items_.size() - pos_;
    pos_ += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnum** out) override {
    if (out == nullptr) return E_POINTER;
    *out = new (std::nothrow) Enumerator(iid_, items_, pos_);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  // A reference, not a copy: the IID must outlive the enumerator, as the system's global IIDs used
  // below do.
  const IID& iid_;
  std::vector<Stored> items_;
  std::size_t pos_;
  long refs_ = 1;
};

struct StoredConnection {
  ComPtr<IUnknown> sink;
  DWORD cookie;
};

// CONNECTDATA holds a raw pointer, so the reference has to be added by hand.
CONNECTDATA CopyConnection(const StoredConnection& c) {
  c.sink->AddRef();
  return {c.sink.get(), c.cookie};
}

IConnectionPoint* CopyPoint(const ComPtr<IConnectionPoint>& p) {
  p->AddRef();
  return p.get();
}

using ConnectionEnumerator =
    Enumerator<IEnumConnections, StoredConnection, CONNECTDATA, &CopyConnection>;
using PointEnumerator =
    Enumerator<IEnumConnectionPoints, ComPtr<IConnectionPoint>, IConnectionPoint*, &CopyPoint>;

}  // namespace

ConnectionPoint::ConnectionPoint(IConnectionPointContainer& container, const IID& iid,
                                 bool dispinterface)
    : container_(container), iid_(iid), dispinterface_(dispinterface) {}

// The container's own interfaces are not reachable from here; GetConnectionPointContainer is the
// way to them.
HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// Whoever holds a point thereby keeps the container alive, and with it the point, which is a part
// of it.
ULONG ConnectionPoint::AddRef() {
  return container_.AddRef();
}
ULONG ConnectionPoint::Release() {
  return container_.Release();
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** cpc) {
  if (cpc == nullptr) return E_POINTER;
  container_.AddRef();
  *cpc = &container_;
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (sink == nullptr) return E_POINTER;
  ComPtr<IUnknown> held;
  // Event sinks of a dispinterface are called through IDispatch; a sink that answers only to
  // IDispatch (as generic script helpers do) is as good as one that knows the event interface.
  if (FAILED(sink->QueryInterface(iid_, held.put_void())) &&
      (!dispinterface_ || FAILED(sink->QueryInterface(IID_IDispatch, held.put_void())))) {
    return CONNECT_E_CANNOTCONNECT;
  }
  // The cookie is used up only after push_back has succeeded, so a failed Advise leaves the list
  // and next_cookie_ as they were and the caller's cookie at 0.
  try {
    connections_.push_back({next_cookie_, std::move(held)});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  *cookie = next_cookie_++;
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->cookie != cookie) continue;
    // The sink may hold the last reference to its host; release it after the list is sound.
    ComPtr<IUnknown> sink = std::move(it->sink);
    connections_.erase(it);
    return S_OK;
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** e) {
  if (e == nullptr) return E_POINTER;
  *e = nullptr;
  try {
    // Each copied entry takes its own reference, so a sink that is unadvised meanwhile stays valid
    // for the enumerator.
    std::vector<StoredConnection> items;
    for (const auto& c : connections_) items.push_back({c.sink, c.cookie});
    *e = new ConnectionEnumerator(IID_IEnumConnections, std::move(items));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT NewConnectionPointEnumerator(std::vector<ComPtr<IConnectionPoint>> points,
                                     IEnumConnectionPoints** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  try {
    *out = new PointEnumerator(IID_IEnumConnectionPoints, std::move(points));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace gyrovane::com
