/* An entry point that calls one of the host's services when the DLL is loaded and when it is
   freed, under the loader lock, before the host has started the module: the DLL check must
   refuse it, naming the service. The service is one the module imports, so the call is the
   only fault. */
#include <windows.h>

__declspec(dllimport) void __cdecl f2_speak(const char* text);

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) f2_speak("PNX: loaded");
  if (reason == DLL_PROCESS_DETACH) f2_speak("PNX: unloaded");
  return TRUE;
}
