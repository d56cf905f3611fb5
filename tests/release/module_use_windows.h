// A session with a module DLL loaded by LoadLibrary, for the Windows test programs that watch
// what loading, using and freeing it does to the process.
#pragma once

#include <windows.h>

#include "furn2.h"

template <typename Function>
Function entry_point(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Start, toggle the setting, stop: what a session with the module does. False when the DLL
// lacks the entry points.
inline bool use_module(HMODULE module) {
  const auto on_module = entry_point<int(FURN2_CALL*)(unsigned, void*)>(module, "on_module");
  const auto on_command = entry_point<int(FURN2_CALL*)(int, char**)>(module, "on_command");
  if (on_module == nullptr || on_command == nullptr) return false;
  ModuleStartInfo info{7};
  char word[] = "pnx-auto";
  char* words[] = {word};
  on_module(MODULE_START, &info);
  on_command(1, words);
  on_module(MODULE_STOP, nullptr);
  return true;
}
