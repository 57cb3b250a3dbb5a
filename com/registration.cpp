/*
 * Writes and removes the registry entries through which COM finds the control. Registration writes
 * the class keys first and the type library second; a failure in either half runs the full removal
 * and returns that half's error code. Helpers throw on failure, and the two public functions turn
 * exceptions into HRESULTs.
 */
#include "com/registration.h"

#include <oleauto.h>
#include <olectl.h>

#include <stdexcept>
#include <string>

#include "com/control.h"
#include "com/module.h"

namespace gyrovane::com {

namespace {

// Owns one open key for writing. A constructor that throws leaves no handle behind, and a
// temporary closes its key at the end of its statement.
class RegKey {
 public:
  RegKey(HKEY parent, const std::wstring& path) {
    if (RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                        nullptr, &key_, nullptr) != ERROR_SUCCESS) {
      throw std::runtime_error("a registry key cannot be created");
    }
  }
  ~RegKey() { RegCloseKey(key_); }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  // `name` null: the key's default value.
  void Set(const wchar_t* name, const std::wstring& value) {
    // REG_SZ data is sized in bytes and includes the terminator: "1.0" gives (3 + 1) * 2 = 8, and
    // an empty string still gives 2.
    const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    if (RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       bytes) != ERROR_SUCCESS) {
      throw std::runtime_error("a registry value cannot be written");
    }
  }

 private:
  HKEY key_ = nullptr;
};

std::wstring GuidText(REFGUID guid) {
  // The braced text form takes 38 characters plus the terminator, so 40 is enough.
  wchar_t text[40];
  StringFromGUID2(guid, text, 40);
  return text;
}

std::wstring ClassKey() {
  return L"CLSID\\" + GuidText(CLSID_Gyrovane);
}

// Tells 64-bit from 32-bit by pointer size, so that removal names the type library of this build's
// own platform.
SYSKIND ThisSyskind() {
  return sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
}

void WriteClassKeys() {
  const std::wstring path = ModulePath();
  const std::wstring cls = ClassKey();
  RegKey(HKEY_CLASSES_ROOT, cls).Set(nullptr, kClassDescription);
  {
    RegKey server(HKEY_CLASSES_ROOT, cls + L"\\InprocServer32");
    server.Set(nullptr, path);
    server.Set(L"ThreadingModel", L"Apartment");
  }
  RegKey(HKEY_CLASSES_ROOT, cls + L"\\ProgID").Set(nullptr, kProgId);
  RegKey(HKEY_CLASSES_ROOT, cls + L"\\Control").Set(nullptr, L"");
  RegKey(HKEY_CLASSES_ROOT, cls + L"\\MiscStatus").Set(nullptr, L"0");
  RegKey(HKEY_CLASSES_ROOT, cls + L"\\MiscStatus\\1").Set(nullptr, std::to_wstring(kMiscStatus));
  RegKey(HKEY_CLASSES_ROOT, cls + L"\\ToolboxBitmap32")
      .Set(nullptr, path + L", " + std::to_wstring(kToolboxBitmapId));
  RegKey(HKEY_CLASSES_ROOT, cls + L"\\TypeLib").Set(nullptr, GuidText(LIBID_GyrovaneLib));
  RegKey(HKEY_CLASSES_ROOT, cls + L"\\Version").Set(nullptr, L"1.0");

  RegKey(HKEY_CLASSES_ROOT, kProgId).Set(nullptr, kClassDescription);
  RegKey(HKEY_CLASSES_ROOT, std::wstring(kProgId) + L"\\CLSID")
      .Set(nullptr, GuidText(CLSID_Gyrovane));
}

}  // namespace

HRESULT RegisterServer() noexcept {
  try {
    WriteClassKeys();
  } catch (...) {
    // The result of this removal is dropped; the caller gets the code for the step that failed.
    UnregisterServer();
    return SELFREG_E_CLASS;
  }
  try {
    std::wstring path = ModulePath();
    if (FAILED(RegisterTypeLib(TypeLib().get(), path.data(), nullptr))) {
      throw std::runtime_error("RegisterTypeLib failed");
    }
  } catch (...) {
    UnregisterServer();
    return SELFREG_E_TYPELIB;
  }
  return S_OK;
}

HRESULT UnregisterServer() noexcept {
  HRESULT result = S_OK;
  try {
    for (const std::wstring& key : {ClassKey(), std::wstring(kProgId)}) {
      // Deletes the key with all its subkeys, so entries added under either root need no change
      // here. A failure is noted and the loop goes on to the next key.
      const LSTATUS st = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
      if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) result = SELFREG_E_CLASS;
    }
  } catch (...) {
    result = SELFREG_E_CLASS;
  }
  // Removes the library's keys and those of its interfaces. A library that is not registered
  // (any more) is not an error.
  const HRESULT hr = UnRegisterTypeLib(LIBID_GyrovaneLib, 1, 0, 1033, ThisSyskind());
  // An earlier class error is kept; a type library error is returned only when the keys went
  // without one.
  if (FAILED(hr) && hr != TYPE_E_REGISTRYACCESS && hr != TYPE_E_LIBNOTREGISTERED &&
      SUCCEEDED(result)) {
    result = SELFREG_E_TYPELIB;
  }
  return result;
}

}  // namespace gyrovane::com
