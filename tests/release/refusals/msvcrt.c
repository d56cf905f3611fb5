/* Links the floor to msvcrt.dll's rand, as a module built on the C runtime would be: the DLL
   check must refuse the import. The call is never made; the import is the point. */
#include <stdlib.h>
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == 0xFFFF) return rand() != 0;
  return TRUE;
}
