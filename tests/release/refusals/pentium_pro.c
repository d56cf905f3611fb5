/* An entry point with a conditional move, which the Pentium Pro brought and a Pentium stops
   at: the DLL check must refuse it, naming the instruction and its address. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  DWORD result = TRUE;
  (void)instance;
  (void)reserved;
  __asm__("cmpl $0xffff, %1\n\tcmove %1, %0" : "+r"(result) : "r"(reason) : "cc");
  return (BOOL)result;
}
