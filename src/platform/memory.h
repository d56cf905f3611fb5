// Memory for the few texts the module keeps or reads. One implementation per platform: on
// Windows the process heap, since the DLL carries no C runtime; elsewhere the C library.
// Neither throws.
#pragma once

#include <cstddef>

namespace platform {

// A block of `size` bytes, or null when memory is short.
void* allocate(std::size_t size) noexcept;

// Gives back a block that allocate returned; null is fine.
void release(void* block) noexcept;

}  // namespace platform
