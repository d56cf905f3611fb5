/* An entry point that calls kernel32 when the DLL is loaded, as a C runtime's start-up code
   does (under the loader lock, in the host's process): the DLL check must refuse it. The
   function is one the module may import, so the call is the only fault. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  return reason != DLL_PROCESS_ATTACH || GetProcessHeap() != NULL;
}
