/* BSWAP with the operand-size prefix, 66 0F C8, which objdump names "bswap %ax": Intel leaves
   its result undefined for a 16-bit register. The DLL check must refuse the prefix there. It
   never runs (no reason has that value). */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == 0xFFFF) __asm__ volatile(".byte 0x66, 0x0f, 0xc8" ::: "eax");
  return TRUE;
}
