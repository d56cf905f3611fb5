/* A jump into .rdata, to bytes the check never read as code: a Pentium has no NX bit, and
   would run them. The DLL check must refuse a direct jump or call to anywhere but an
   instruction start in the code it read. It never runs (no reason has that value). */
#include <windows.h>

static const unsigned char in_rdata[] = {0xc3}; /* ret */

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == 0xFFFF) __asm__ volatile("jmp %P0" ::"i"(in_rdata));
  return TRUE;
}
