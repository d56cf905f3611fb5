// A module that speaks and then aborts in on_command, for the stand-in host's transcript to
// show all it did before the crash took the host's process with it.
#include <cstdlib>

#include "furn2.h"

#define CRASH_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

CRASH_MODULE_EXPORT int on_module(unsigned, void*) {
  return 0;
}
CRASH_MODULE_EXPORT int on_client(int) {
  return 0;
}
CRASH_MODULE_EXPORT int on_wndproc(WindowMessage*) {
  return 0;
}
CRASH_MODULE_EXPORT int on_world() {
  return 0;
}
CRASH_MODULE_EXPORT int on_command(int, char**) {
  f2_speak("about to abort");
  std::abort();
}
CRASH_MODULE_EXPORT void on_inet() {}
CRASH_MODULE_EXPORT void on_onet(int, const char*) {}
