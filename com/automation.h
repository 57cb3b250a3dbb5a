// The automation world's value types (BSTR, VARIANT) as owning C++ types, the text conversions
// between them and the core's UTF-16 strings, and the one place where C++ exceptions turn into
// HRESULTs with error information.
#pragma once

#include <windows.h>
// The other system headers need windows.h first.
#include <oleauto.h>

#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace gyrovane::com {

// wchar_t is a 16-bit UTF-16 unit on Windows, so these are views of the same bytes.
inline const wchar_t* Wide(std::u16string_view s) {
  return reinterpret_cast<const wchar_t*>(s.data());
}
inline std::u16string_view U16(const wchar_t* s, std::size_t n) {
  return {reinterpret_cast<const char16_t*>(s), n};
}

class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::u16string_view s)
      : b_(SysAllocStringLen(Wide(s), static_cast<UINT>(s.size()))) {
    if (b_ == nullptr && !s.empty()) throw std::bad_alloc();
  }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Bstr& operator=(Bstr&& o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~Bstr() { SysFreeString(b_); }

  BSTR get() const { return b_; }
  BSTR* put() {
    SysFreeString(std::exchange(b_, nullptr));
    return &b_;
  }
  BSTR detach() { return std::exchange(b_, nullptr); }
  // The slot itself, for a by-reference argument whose callee may replace the string (and
  // frees the one it replaces); whatever is there at the end is freed here.
  BSTR* slot() { return &b_; }
  // A null BSTR is the empty string in automation.
  std::u16string str() const { return std::u16string(view()); }
  std::u16string_view view() const { return b_ == nullptr ? u"" : U16(b_, SysStringLen(b_)); }

 private:
  BSTR b_ = nullptr;
};

class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v_); }
  VARIANT* get() { return &v_; }
  const VARIANT* get() const { return &v_; }
  VARIANT* operator->() { return &v_; }
  // Lets go of the contents without freeing them, for what a failed call left behind.
  void Abandon() { VariantInit(&v_); }

 private:
  VARIANT v_;
};

inline std::u16string ToU16(BSTR b) {
  return b == nullptr ? std::u16string() : std::u16string(U16(b, SysStringLen(b)));
}

// Runs `body` and turns whatever it throws into an HRESULT; the control's own errors also get
// error information (description, source, interface), which dispatch callers see as the
// error's description. Nothing thrown leaves a COM method.
template <typename Body>
HRESULT Guarded(REFIID iid, Body&& body) noexcept;

// The HRESULT and error information for the exception being handled.
HRESULT CurrentExceptionToHresult(REFIID iid) noexcept;

template <typename Body>
HRESULT Guarded(REFIID iid, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return CurrentExceptionToHresult(iid);
  }
}

}  // namespace gyrovane::com
