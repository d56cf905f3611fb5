/* A function exported beside the seven entry points, by its attribute: a host sees one entry
   point more than the module has. The DLL check must refuse the export list. */
#include <windows.h>

__declspec(dllexport) int on_extra(void) {
  return 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
