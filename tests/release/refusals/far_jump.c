/* A far jump, EA with the selector 0x23 (ljmp $0x23,$0x63501000): a Pentium runs it, but flat
   code has no use for a jump that loads CS (to 0x33, it would switch 64-bit Windows into
   64-bit code, which the check does not read). The DLL check must refuse it. It never runs
   (no reason has that value). */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == 0xFFFF) __asm__ volatile(".byte 0xea, 0x00, 0x10, 0x50, 0x63, 0x23, 0x00");
  return TRUE;
}
