/* An entry point holding XTEST (0F 01 D6), of the transactional memory extension (TSX) that
   came two decades after the Pentium, and that takes no MMX or SSE register to give it away:
   the DLL check must refuse it, accepting only what the Pentium has. It never runs (no reason
   has that value). */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == 0xFFFF) __asm__ volatile("xtest" ::: "cc");
  return TRUE;
}
