/* A pointer, which the base relocations adjust, to a word at or after the destructor list:
   by default the zeros after the lists in .text, where no instruction was read; with
   DESTRUCTOR_LIST_WORD=1, the list's last word. A call through it would run what is there:
   the lists' words, run as code, fall through into what follows them. The DLL check must
   refuse a relocated pointer into .text that starts no instruction read. Nothing calls
   through it. */
#include <windows.h>

#ifndef DESTRUCTOR_LIST_WORD
#define DESTRUCTOR_LIST_WORD 2
#endif

/* The linker's name for the destructor list: -1, the entries (none), 0. */
extern char __DTOR_LIST__[];
static void* volatile after_lists = __DTOR_LIST__ + DESTRUCTOR_LIST_WORD * sizeof(void*);

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  return reason != 0xFFFF || after_lists != NULL;
}
