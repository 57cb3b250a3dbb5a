// The DLL as a whole: its instance handle and path, the count of live objects and server locks
// that decides DllCanUnloadNow, the type library it embeds, and the window classes its objects
// share.
#pragma once

#include <windows.h>
// The other system headers need windows.h first.
#include <oaidl.h>

#include <string>

#include "com/com_ptr.h"

namespace gyrovane::com {

HINSTANCE ModuleInstance();
// Full path of this DLL, as written into the registry.
std::wstring ModulePath();

// Live objects and IClassFactory::LockServer locks; the DLL may unload when both are zero.
void LockModule();
void UnlockModule();
bool ModuleInUse();

// The type library embedded in this DLL (resource 1), loaded once and shared.
ComPtr<ITypeLib> TypeLib();
// Type information by GUID from the embedded library; throws on failure.
ComPtr<ITypeInfo> TypeInfoOf(REFGUID guid);

// Window classes of the control's face and its timer window; registered while any control
// lives, so a DLL that is unloaded and loaded again never finds a stale class of itself.
extern const wchar_t kFaceWindowClass[];
extern const wchar_t kTimerWindowClass[];
void AcquireWindowClasses(WNDPROC face_proc, WNDPROC timer_proc);
void ReleaseWindowClasses();

}  // namespace gyrovane::com
