/* Makes the floor start a thread from its DllMain, as a runtime that installs one would: the
   DLL check must refuse what that imports. The thread is never started; the import is the
   point. */
#include <windows.h>

static DWORD WINAPI idle(LPVOID unused) {
  (void)unused;
  return 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == 0xFFFF) CloseHandle(CreateThread(NULL, 0, idle, NULL, 0, NULL));
  return TRUE;
}
