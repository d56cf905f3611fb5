// Memory for the few texts the module keeps or reads, one of the two things the module asks of
// the operating system (namespace platform; the other is ini_file.h). On Windows the process
// heap, since the DLL carries no C runtime (memory_process_heap.cpp); on Linux the C library
// (linux/memory_malloc.cpp). Neither throws.
#pragma once

#include <cstddef>

namespace platform {

// A block of `size` bytes, or null when memory is short.
void* allocate(std::size_t size) noexcept;

// Gives back a block that allocate returned; null is fine.
void release(void* block) noexcept;

}  // namespace platform
