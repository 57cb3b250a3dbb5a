// Self-registration: the class, its ProgID, the control's keys and the type library.
#pragma once

#include <windows.h>

namespace gyrovane::com {

inline constexpr wchar_t kProgId[] = L"GyrovaneLib.Gyrovane";
inline constexpr wchar_t kClassDescription[] = L"Gyrovane Control";
// The resource id of the 16 x 15 toolbox image.
inline constexpr int kToolboxBitmapId = 101;

// Writes every key; on failure removes what it wrote and returns SELFREG_E_CLASS or
// SELFREG_E_TYPELIB.
HRESULT RegisterServer() noexcept;
// Removes every key RegisterServer writes. Keys already gone are not an error.
HRESULT UnregisterServer() noexcept;

}  // namespace gyrovane::com
