// What the DLL has in place of a C runtime: its entry point, and the two byte functions the
// module's code calls at every optimisation level (a loop each: the texts they see are a path
// and a short value); byte_functions.cpp has the others that the compiler may call. A change
// that calls another runtime function, or a static object with a destructor (atexit), fails
// to link, naming it. A global initialised at run time links, but nothing here runs the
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

// The compiler calls these for the module's copies and the standard headers for their
// lengths; the build keeps it from turning the loops back into calls to themselves.
extern "C" {

void* memcpy(void* destination, const void* source, std::size_t count) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  while (count-- > 0) *to++ = *from++;
  return destination;
}

std::size_t strlen(const char* text) {
  const char* end = text;
  while (*end != '\0') ++end;
  return static_cast<std::size_t>(end - text);
}

}  // extern "C"
