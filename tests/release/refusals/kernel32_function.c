/* Imports a kernel32 function the module never calls: the DLL check must refuse it. The call
   is never made; the import is the point. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == 0xFFFF) return GetTickCount() != 0;
  return TRUE;
}
