/* The floor's entry point, which does nothing. The DLL check's refusal cases stand in for it
   with entry points of their own, each bringing one fault. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
