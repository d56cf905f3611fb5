/* An entry point holding the register form of a long NOP, 0F 1F C0, which objdump names
   "nop %eax" and a Pentium stops at as an invalid opcode (long NOPs came with the Pentium
   Pro): the DLL check must refuse it by its bytes. It never runs (no reason has that value). */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == 0xFFFF) __asm__ volatile(".byte 0x0f, 0x1f, 0xc0");
  return TRUE;
}
