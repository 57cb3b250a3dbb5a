// Watches the COM task allocator for a scope and counts the requests to size or free a block
// that lies in a given range of addresses. SysFreeString and VariantClear free through that
// allocator, so a test can see whether code freed a pointer it should never have freed.
#pragma once

#include <windows.h>

namespace gyrovane::comtest {

class AllocatorWatch {
 public:
  // Blocks from `low` up to, not including, `high`. One watch at a time.
  AllocatorWatch(const void* low, const void* high);
  ~AllocatorWatch();
  AllocatorWatch(const AllocatorWatch&) = delete;
  AllocatorWatch& operator=(const AllocatorWatch&) = delete;

  // False when the allocator refused the watch: then touches() stays 0 and proves nothing.
  bool watching() const { return watching_; }
  int touches() const;

 private:
  bool watching_ = false;
};

}  // namespace gyrovane::comtest
