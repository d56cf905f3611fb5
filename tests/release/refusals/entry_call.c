/* An entry point that calls kernel32 for one reason it is called: when the DLL is loaded, as a
   C runtime's start-up code does (under the loader lock, in the host's process), or for the
   reason CALL_REASON names: DLL_THREAD_ATTACH, when any thread of the client starts;
   DLL_PROCESS_DETACH, when the DLL is freed and at process exit, or with AT_EXIT_ONLY at
   process exit alone (where `reserved` is not null). The DLL check must refuse each. The
   function is one the module may import, so the call is the only fault. */
#include <windows.h>

#ifndef CALL_REASON
#define CALL_REASON DLL_PROCESS_ATTACH
#endif
#ifdef AT_EXIT_ONLY
#define AT_THE_MOMENT(reserved) ((reserved) != NULL)
#else
#define AT_THE_MOMENT(reserved) 1
#endif

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  return reason != CALL_REASON || !AT_THE_MOMENT(reserved) || GetProcessHeap() != NULL;
}
