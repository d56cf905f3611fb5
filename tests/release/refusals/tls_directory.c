/* Gives the floor a TLS directory, as a C runtime's start-up code does (mingw's names it
   _tls_used too): the DLL check must refuse it. The directory is valid and empty, with no
   callbacks, so the DLL still loads. */
#include <windows.h>

ULONG _tls_index;
static char tls_template[4] __attribute__((section(".tls")));
static PIMAGE_TLS_CALLBACK tls_callbacks[] = {NULL};
const IMAGE_TLS_DIRECTORY _tls_used = {(ULONG_PTR)tls_template,
                                       (ULONG_PTR)(tls_template + sizeof tls_template),
                                       (ULONG_PTR)&_tls_index,
                                       (ULONG_PTR)tls_callbacks,
                                       0,
                                       0};

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  /* The reference keeps the directory through the linker's garbage collection. */
  return reason != 0xFFFF || _tls_used.Characteristics == 0;
}
