// A global the compiler initialises at run time, through the constructor list: nothing in a
// DLL without a C runtime runs that list, so `ready` stays zero there (on Linux it would not).
// The DLL check must refuse it.
#include <windows.h>

namespace {

volatile int seed = 1;
const int ready = seed + 1;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  return reason != 0xFFFF || ready != 0;
}
