// The host's side of Windows: loading a module as the host does, the program's folder, the
// terminal.
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "host_os.h"

namespace host_os {

const char* const MODULE_FILE_NAME = "Pinnix.dll";

void* library_open(const std::string& path, std::string& error) {
  // A path names a file, so it is made absolute: given a bare name, and some relative paths,
  // LoadLibrary would search the program's, the system's and the PATH's folders.
  char full_path[MAX_PATH];
  const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full_path, nullptr);
  if (length == 0 || length >= MAX_PATH) {
    error = "cannot load " + path + " (no full path for it)";
    return nullptr;
  }
  HMODULE library = LoadLibraryA(full_path);
  if (library == nullptr) {
    error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
  }
  return reinterpret_cast<void*>(library);
}

LibrarySymbol library_symbol(void* library, const char* name) {
  return reinterpret_cast<LibrarySymbol>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void library_close(void* library) {
  FreeLibrary(static_cast<HMODULE>(library));
}

std::string executable_folder() {
  char buffer[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return ".\\";
  std::string path(buffer, length);
  return path.substr(0, path.find_last_of("\\/") + 1);
}

bool stdin_is_terminal() {
  return _isatty(_fileno(stdin)) != 0;
}

}  // namespace host_os
