// Memory on Windows: the process heap, which every process has, so the DLL needs no C runtime
// of its own for it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>

#include "memory.h"

namespace platform {

void* allocate(std::size_t size) noexcept {
  return HeapAlloc(GetProcessHeap(), 0, size);
}

void release(void* block) noexcept {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace platform
