/* An entry point that calls kernel32's GetStdHandle when the DLL is loaded: one of the calls
   the trace host makes itself to note a service, which the trace leaves out only where they
   return into the trace host's image. Called from the DLL, it is the entry point's: the DLL
   check must refuse it (the import, which the module has no use for, as well). */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  return reason != DLL_PROCESS_ATTACH || GetStdHandle(STD_OUTPUT_HANDLE) != NULL;
}
