// Loads a module DLL for a trace of the calls it makes (Wine's relay trace): the trace reader,
// dll_trace.py, tells the phases apart by this program's own calls of LoadLibraryA,
// FreeLibrary and ExitProcess, and the module's calls by their return addresses.
//
// usage: dll_trace_host DLL free|session|exit FOLDER
//   free     loads the DLL and frees it at once
//   session  loads it, starts the module (its folder FOLDER), toggles the setting, stops it,
//            and frees it
//   exit     loads it, has the same session and ends the process without freeing it
// Prints the address the DLL was loaded at.
//
// Like load_cycle_test, a plain program that answers f2_modroot alone, without the host's
// recorder and the C++ library it brings: the process the DLL is traced in then holds no other
// runtime's threads, handlers or allocations at load, free and exit.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "furn2.h"
#include "furn2_host.h"
#include "module_use_windows.h"

namespace {

const char* module_folder = "";

const char* answer_folder(void*, std::int32_t) {
  return module_folder;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: dll_trace_host DLL free|session|exit FOLDER\n");
    return 2;
  }
  const char* mode = argv[2];
  module_folder = argv[3];
  const Furn2Handlers handlers{nullptr, answer_folder, nullptr, nullptr, nullptr};
  furn2_set_handlers(&handlers);

  HMODULE module = LoadLibraryA(argv[1]);
  if (module == nullptr) {
    std::printf("cannot load %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  std::printf("loaded at %p\n", static_cast<void*>(module));
  std::fflush(stdout);
  if (std::strcmp(mode, "free") == 0) {
    return FreeLibrary(module) ? 0 : 1;
  }
  if (!use_module(module)) return 1;
  if (std::strcmp(mode, "session") == 0) return FreeLibrary(module) ? 0 : 1;
  ExitProcess(0);
}
