// The byte functions that GCC may call in any code built without a C runtime, beside memcpy in
// dll_runtime.cpp: memmove, memset and memcmp. The module's code calls memcmp at -O1, -O2 and
// -Os, where the compiler inlines less, and none of them at -O3. The build makes this file a
// static library, so that the link takes it only where the code calls one of them: a 64-bit
// DLL keeps every function it links, through the function's entry in its unwinding table.
// Each is a loop, which the build keeps the compiler from turning back into a call to itself.
#include <cstddef>

extern "C" {

void* memmove(void* destination, const void* source, std::size_t count) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  if (to < from) {
    while (count-- > 0) *to++ = *from++;
  } else {
    while (count-- > 0) to[count] = from[count];
  }
  return destination;
}

void* memset(void* destination, int value, std::size_t count) {
  auto* to = static_cast<unsigned char*>(destination);
  while (count-- > 0) *to++ = static_cast<unsigned char>(value);
  return destination;
}

int memcmp(const void* left, const void* right, std::size_t count) {
  const auto* a = static_cast<const unsigned char*>(left);
  const auto* b = static_cast<const unsigned char*>(right);
  for (; count > 0; --count, ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
