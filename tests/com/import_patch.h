// Gives a loaded module another implementation of one function it imports, for a scope: its
// calls through the import table then reach the replacement. Tests use it to run the control
// against a system function that behaves as another system's does.
#pragma once

#include <windows.h>

namespace gyrovane::comtest {

class ImportPatch {
 public:
  // `dll` and `function` as the module's import table names them (the DLL's name is compared
  // without regard to case). applied() tells whether the import was found.
  ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement);
  ~ImportPatch();
  ImportPatch(const ImportPatch&) = delete;
  ImportPatch& operator=(const ImportPatch&) = delete;
  bool applied() const { return slot_ != nullptr; }

 private:
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

}  // namespace gyrovane::comtest
