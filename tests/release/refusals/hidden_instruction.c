/* A jump into the middle of an instruction: read from the start of .text, EB 01 B8 0F 44 C2 90
   is a jump over one byte and a MOV whose immediate holds 0F 44 C2, but the jump lands on those
   bytes, a conditional move, which a Pentium lacks. Only a check that holds every jump's
   target against where it read the instructions starting can see it. It never runs (no reason
   has that value). */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == 0xFFFF) __asm__ volatile(".byte 0xeb, 0x01, 0xb8, 0x0f, 0x44, 0xc2, 0x90");
  return TRUE;
}
