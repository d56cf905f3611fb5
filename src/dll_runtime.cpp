// What the DLL has in place of a C runtime: its entry point, and the byte functions the
// compiler may call for any code built without one (memcpy, memmove, memset, memcmp, which GCC
// requires of such code whatever the optimisation level), and strlen for the standard
// headers. Each is a loop: the texts they see are a path and a short value. The build links
// only those the code calls (a section each, collected by the linker). A change that calls
// another runtime function, or a static object with a destructor (atexit), fails to link,
// naming it. A global initialised at run time links, but nothing here runs the
// constructor list it goes into, so it would stay zero: the DLL check refuses such a DLL.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>

#include "pinnix.h"

// Loading the DLL runs nothing of the module, and FreeLibrary gives back what the module
// allocated. At process exit (`reserved` non-null) it touches nothing: the process's memory
// goes with the process.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) reset_module_state();
  return TRUE;
}

// The build keeps the compiler from turning the loops back into calls to themselves.
extern "C" {

void* memcpy(void* destination, const void* source, std::size_t count) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  while (count-- > 0) *to++ = *from++;
  return destination;
}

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

std::size_t strlen(const char* text) {
  const char* end = text;
  while (*end != '\0') ++end;
  return static_cast<std::size_t>(end - text);
}

}  // extern "C"
