/*
 * Hands platform allocation and release straight to malloc and free.
 */
#include <cstdlib>

#include "memory.h"

namespace platform {

void* allocate(std::size_t size) noexcept {
  return std::malloc(size);
}

// A null block is allowed, as free does nothing for it.
void release(void* block) noexcept {
  std::free(block);
}

}  // namespace platform
