/* A function marked as a destructor, which the linker lists at the end of .text for a C
   runtime to call when the DLL goes: nothing in a DLL without one calls it. The DLL check must
   refuse it. */
#include <windows.h>

static volatile int unloaded;

/* It does something, or the compiler would drop it and its place in the list. */
__attribute__((destructor)) static void at_unload(void) {
  unloaded = 1;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
