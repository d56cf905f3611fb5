/* An entry point that reads from 12 KiB of constant data, more than twice the whole floor: a
   module that size carries what it does not need. The DLL check must refuse it by its size.
   The read never happens (no reason has that value). */
#include <windows.h>

static const volatile unsigned char ballast[12 * 1024] = {1};

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  return reason != 0xFFFF || ballast[reason & 0xFFF] != 0;
}
