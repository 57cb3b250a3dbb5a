/*
 * Finds the import's address slot by walking the module's import descriptors in memory, saves the
 * address held there and writes the replacement over it; the destructor writes the saved address
 * back. When nothing matches, the slot stays null, which applied() reports and the destructor
 * takes as nothing to undo.
 */
#include "tests/com/import_patch.h"

#include <cstring>

namespace gyrovane::comtest {

namespace {

void Store(void** slot, void* value) {
  DWORD old = 0;
  // Import tables can lie in read-only pages, so the slot is made writable just for the write.
  VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old);
  *slot = value;
  VirtualProtect(slot, sizeof *slot, old, &old);
}

}  // namespace

ImportPatch::ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       d->Name != 0 && slot_ == nullptr; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    // The names stay in the lookup table; the loader wrote the addresses over the other one.
    if (d->OriginalFirstThunk == 0) continue;
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    // The tables run in parallel: the name at index 2 belongs to the address at index 2. Both
    // therefore advance together, also past ordinal imports, which carry no name.
    for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      slot_ = reinterpret_cast<void**>(&addresses->u1.Function);
      original_ = *slot_;
      Store(slot_, replacement);
      break;
    }
  }
}

ImportPatch::~ImportPatch() {
  // The module must still be loaded here, since the slot lies inside it.
  if (slot_ != nullptr) Store(slot_, original_);
}

}  // namespace gyrovane::comtest
