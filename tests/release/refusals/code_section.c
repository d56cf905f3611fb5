/* An entry point that may call a function kept in a section of its own, ".code", which the
   linker makes a second executable section beside .text: the DLL check reads the code in
   .text alone, so it must refuse a DLL with code anywhere else, naming the section. The
   function is plain Pentium code and never runs (no reason has that value): only where it is
   is wrong. */
#include <windows.h>

__attribute__((section(".code"), noipa)) static BOOL elsewhere(void) {
  return TRUE;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  return reason == 0xFFFF ? elsewhere() : TRUE;
}
