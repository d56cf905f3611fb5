// What the stand-in host and the tests need of the operating system: loading a module library
// the way the host does, the program's own folder, and the terminal. One implementation per
// system: host_os_posix.cpp, host_os_windows.cpp.
#pragma once

#include <string>

namespace host_os {

using LibrarySymbol = void (*)();

// The module's file name on this system: "Pinnix.dll" or "Pinnix.so".
extern const char* const MODULE_FILE_NAME;

// Loads the library file at `path` (a bare name is one in the current folder, never one on
// the system's search path) with every symbol bound now. Returns null and sets `error` on
// failure.
void* library_open(const std::string& path, std::string& error);
// The exported function `name`, or null.
LibrarySymbol library_symbol(void* library, const char* name);
void library_close(void* library);

// The folder of the running program, with a trailing separator.
std::string executable_folder();

// True when standard input is an interactive terminal.
bool stdin_is_terminal();

}  // namespace host_os
