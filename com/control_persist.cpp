// Persistence: the host's property store in its three container forms (a property bag, a
// stream, a storage) behind the core's PropertyStore, and the lifecycle notifications
// InitProperties, ReadProperties and WriteProperties they drive.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "com/automation.h"
#include "com/control.h"

namespace gyrovane::com {

namespace {

// Values in memory, leaving out those equal to their default, as a property store may.
class MemoryStore final : public PropertyStore {
 public:
  std::u16string ReadText(std::u16string_view name, std::u16string_view fallback) override {
    for (const auto& [k, v] : values) {
      if (k == name) return v;
    }
    return std::u16string(fallback);
  }
  void WriteText(std::u16string_view name, std::u16string_view value,
                 std::u16string_view fallback) override {
    std::erase_if(values, [&](const auto& kv) { return kv.first == name; });
    if (value != fallback) values.emplace_back(name, value);
  }
  std::vector<std::pair<std::u16string, std::u16string>> values;
};

// The stream form: a tag with a format number, the count of values, then each name and value
// as a 32-bit count of UTF-16 units followed by the units (little-endian throughout).
constexpr char kStreamTag[4] = {'G', 'V', 'P', '1'};
constexpr std::uint32_t kMaxValues = 64;
constexpr std::uint32_t kMaxUnits = 1u << 20;

HRESULT ReadExact(IStream* s, void* out, ULONG size) {
  ULONG got = 0;
  const HRESULT hr = s->Read(out, size, &got);
  if (FAILED(hr)) return hr;
  return got == size ? S_OK : STG_E_READFAULT;
}

HRESULT WriteExact(IStream* s, const void* data, ULONG size) {
  ULONG put = 0;
  const HRESULT hr = s->Write(data, size, &put);
  if (FAILED(hr)) return hr;
  return put == size ? S_OK : STG_E_WRITEFAULT;
}

HRESULT ReadText(IStream* s, std::u16string* out) {
  std::uint32_t units = 0;
  HRESULT hr = ReadExact(s, &units, sizeof units);
  if (FAILED(hr)) return hr;
  if (units > kMaxUnits) return STG_E_DOCFILECORRUPT;
  out->assign(units, u'\0');
  return units == 0 ? S_OK : ReadExact(s, out->data(), units * 2);
}

HRESULT WriteText(IStream* s, const std::u16string& text) {
  const auto units = static_cast<std::uint32_t>(text.size());
  HRESULT hr = WriteExact(s, &units, sizeof units);
  if (FAILED(hr) || units == 0) return hr;
  return WriteExact(s, text.data(), units * 2);
}

HRESULT LoadStore(IStream* s, MemoryStore* store) {
  char tag[4];
  std::uint32_t count = 0;
  HRESULT hr = ReadExact(s, tag, sizeof tag);
  if (SUCCEEDED(hr) && std::memcmp(tag, kStreamTag, sizeof tag) != 0) hr = STG_E_OLDFORMAT;
  if (SUCCEEDED(hr)) hr = ReadExact(s, &count, sizeof count);
  if (SUCCEEDED(hr) && count > kMaxValues) hr = STG_E_DOCFILECORRUPT;
  for (std::uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
    std::u16string name, value;
    hr = ReadText(s, &name);
    if (SUCCEEDED(hr)) hr = ReadText(s, &value);
    if (SUCCEEDED(hr)) store->values.emplace_back(std::move(name), std::move(value));
  }
  return hr;
}

HRESULT SaveStore(IStream* s, const MemoryStore& store) {
  const auto count = static_cast<std::uint32_t>(store.values.size());
  HRESULT hr = WriteExact(s, kStreamTag, sizeof kStreamTag);
  if (SUCCEEDED(hr)) hr = WriteExact(s, &count, sizeof count);
  for (const auto& [name, value] : store.values) {
    if (SUCCEEDED(hr)) hr = WriteText(s, name);
    if (SUCCEEDED(hr)) hr = WriteText(s, value);
  }
  return hr;
}

ULONGLONG StoreSize(const MemoryStore& store) {
  ULONGLONG size = sizeof kStreamTag + 4;
  for (const auto& [name, value] : store.values) size += 8 + 2 * (name.size() + value.size());
  return size;
}

// The container's property bag. A value it cannot give is read as the default; a value of
// another type is taken as its text.
class BagStore final : public PropertyStore {
 public:
  BagStore(IPropertyBag* bag, IErrorLog* log, bool save_all)
      : bag_(bag), log_(log), save_all_(save_all) {}

  std::u16string ReadText(std::u16string_view name, std::u16string_view fallback) override {
    const std::u16string key(name);
    Variant value;
    // Asked for as text, with a null string: VariantInit need not clear the pointer, and a bag
    // may free whatever it finds there before it writes.
    value->vt = VT_BSTR;
    value->bstrVal = nullptr;
    if (FAILED(bag_->Read(Wide(key), value.get(), log_))) {
      // A failed read may leave anything behind; none of it is ours to free.
      value.Abandon();
      return std::u16string(fallback);
    }
    if (value->vt != VT_BSTR &&
        FAILED(VariantChangeType(value.get(), value.get(), VARIANT_ALPHABOOL, VT_BSTR))) {
      return std::u16string(fallback);
    }
    return ToU16(value->bstrVal);
  }

  void WriteText(std::u16string_view name, std::u16string_view text,
                 std::u16string_view fallback) override {
    if (!save_all_ && text == fallback) return;
    const std::u16string key(name);
    Variant value;
    value->vt = VT_BSTR;
    value->bstrVal = Bstr(text).detach();
    const HRESULT hr = bag_->Write(Wide(key), value.get());
    if (FAILED(hr) && SUCCEEDED(failure_)) failure_ = hr;
  }

  HRESULT failure() const { return failure_; }

 private:
  IPropertyBag* bag_;
  IErrorLog* log_;
  bool save_all_;
  HRESULT failure_ = S_OK;
};

constexpr wchar_t kContentsStream[] = L"Contents";

}  // namespace

HRESULT Control::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = CLSID_Gyrovane;
  return S_OK;
}

HRESULT Control::IsDirty() {
  return dirty_ ? S_OK : S_FALSE;
}

HRESULT Control::InitNew() {
  return Guarded(IID_IPersistStreamInit, [&] {
    core_.InitProperties();
    dirty_ = false;
    return S_OK;
  });
}

HRESULT Control::Load(IStream* stream) {
  if (stream == nullptr) return E_POINTER;
  return Guarded(IID_IPersistStreamInit, [&] {
    MemoryStore store;
    const HRESULT hr = LoadStore(stream, &store);
    if (FAILED(hr)) return hr;
    core_.ReadProperties(store);
    dirty_ = false;
    return S_OK;
  });
}

HRESULT Control::Save(IStream* stream, BOOL clear_dirty) {
  if (stream == nullptr) return E_POINTER;
  return Guarded(IID_IPersistStreamInit, [&] {
    MemoryStore store;
    core_.WriteProperties(store);
    const HRESULT hr = SaveStore(stream, store);
    if (SUCCEEDED(hr) && clear_dirty) dirty_ = false;
    return hr;
  });
}

HRESULT Control::GetSizeMax(ULARGE_INTEGER* size) {
  if (size == nullptr) return E_POINTER;
  return Guarded(IID_IPersistStreamInit, [&] {
    MemoryStore store;
    core_.WriteProperties(store);
    size->QuadPart = StoreSize(store);
    return S_OK;
  });
}

HRESULT Control::Load(IPropertyBag* bag, IErrorLog* log) {
  if (bag == nullptr) return E_POINTER;
  return Guarded(IID_IPersistPropertyBag, [&] {
    BagStore store(bag, log, false);
    core_.ReadProperties(store);
    dirty_ = false;
    return S_OK;
  });
}

HRESULT Control::Save(IPropertyBag* bag, BOOL clear_dirty, BOOL save_all) {
  if (bag == nullptr) return E_POINTER;
  return Guarded(IID_IPersistPropertyBag, [&] {
    BagStore store(bag, nullptr, save_all != FALSE);
    core_.WriteProperties(store);
    if (SUCCEEDED(store.failure()) && clear_dirty) dirty_ = false;
    return store.failure();
  });
}

HRESULT Control::InitNew(IStorage* storage) {
  if (storage == nullptr) return E_POINTER;
  return InitNew();
}

HRESULT Control::Load(IStorage* storage) {
  if (storage == nullptr) return E_POINTER;
  ComPtr<IStream> stream;
  const HRESULT hr = storage->OpenStream(kContentsStream, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                         0, stream.put());
  if (FAILED(hr)) return hr;
  return Load(stream.get());
}

HRESULT Control::Save(IStorage* storage, BOOL) {
  if (storage == nullptr) return E_POINTER;
  ComPtr<IStream> stream;
  const HRESULT hr = storage->CreateStream(
      kContentsStream, STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stream.put());
  if (FAILED(hr)) return hr;
  return Save(stream.get(), TRUE);
}

HRESULT Control::SaveCompleted(IStorage*) {
  return S_OK;
}
HRESULT Control::HandsOffStorage() {
  return S_OK;
}

}  // namespace gyrovane::com
