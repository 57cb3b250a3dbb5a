// Connection points: the control's outgoing interfaces (its events and the property-changed
// notifications), each keeping the sinks that hosts have advised.
#pragma once

#include <ocidl.h>

#include <vector>

#include "com/com_ptr.h"

namespace gyrovane::com {

class ConnectionPoint final : public IConnectionPoint {
 public:
  // `container` owns this point and outlives it; the point's references count on it.
  ConnectionPoint(IConnectionPointContainer& container, const IID& iid, bool dispinterface);

  // A copy of the advised sinks, as the interface of this point. Sinks that a handler advises
  // or unadvises while a notification runs take effect from the next notification on.
  template <typename T>
  std::vector<ComPtr<T>> Sinks() const {
    std::vector<ComPtr<T>> out;
    out.reserve(connections_.size());
    for (const auto& c : connections_) out.emplace_back(static_cast<T*>(c.sink.get()));
    return out;
  }
  void UnadviseAll() { connections_.clear(); }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // IConnectionPoint
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** cpc) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** e) override;

 private:
  struct Connection {
    DWORD cookie;
    ComPtr<IUnknown> sink;  // holds the interface of this point
  };
  IConnectionPointContainer& container_;
  IID iid_;
  bool dispinterface_;
  std::vector<Connection> connections_;
  DWORD next_cookie_ = 1;
};

// The enumerator that IConnectionPointContainer::EnumConnectionPoints hands out.
HRESULT NewConnectionPointEnumerator(std::vector<ComPtr<IConnectionPoint>> points,
                                     IEnumConnectionPoints** out);

}  // namespace gyrovane::com
