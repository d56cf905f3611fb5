/* A pointer, which the base relocations adjust, to the end of the destructor list: the zeros
   after the lists in .text, where no instruction was read. A call through it would run what
   is there. The DLL check must refuse a relocated pointer into .text that starts no
   instruction read and is not a word of the lists. Nothing calls through it. */
#include <windows.h>

/* The linker's name for the destructor list: -1, the entries (none), 0. */
extern char __DTOR_LIST__[];
static void* volatile after_lists = __DTOR_LIST__ + 2 * sizeof(void*);

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  return reason != 0xFFFF || after_lists != NULL;
}
