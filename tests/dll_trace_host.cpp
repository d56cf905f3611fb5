// Loads a module DLL for a trace of the calls it makes (Wine's relay trace): the trace reader,
// dll_trace.py, tells the phases apart by this program's own calls of LoadLibraryA,
// FreeLibrary and ExitProcess, and the module's calls by their return addresses.
//
// usage: dll_trace_host DLL free|session|exit FOLDER
//   free     loads the DLL and frees it at once
//   session  loads it, starts the module (its folder FOLDER), toggles the setting, stops it,
//            and frees it
//   exit     loads it, starts the module and ends the process without freeing it
// Prints the address the DLL was loaded at.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "furn2.h"
#include "furn2_host.h"

namespace {

const char* module_folder = "";

const char* answer_folder(void*, std::int32_t) {
  return module_folder;
}

template <typename Function>
Function entry_point(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

bool start(HMODULE module) {
  const auto on_module = entry_point<int(FURN2_CALL*)(unsigned, void*)>(module, "on_module");
  const auto on_command = entry_point<int(FURN2_CALL*)(int, char**)>(module, "on_command");
  if (on_module == nullptr || on_command == nullptr) return false;
  ModuleStartInfo info{1};
  char word[] = "pnx-auto";
  char* words[] = {word};
  on_module(MODULE_START, &info);
  on_command(1, words);
  return true;
}

void stop(HMODULE module) {
  entry_point<int(FURN2_CALL*)(unsigned, void*)>(module, "on_module")(MODULE_STOP, nullptr);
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
  if (!start(module)) return 1;
  if (std::strcmp(mode, "session") == 0) {
    stop(module);
    return FreeLibrary(module) ? 0 : 1;
  }
  stop(module);
  ExitProcess(0);
}
