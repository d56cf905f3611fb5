// What the stand-in host and the tests need of the operating system: loading a module library
// the way the host does, the program's own folder, and the terminal. One implementation per
// system: host_os_posix.cpp, host_os_windows.cpp.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

// Paths in the form the system's narrow-text calls take and give them: on Windows, kernel32's
// ...A functions (and the C runtime's, and the command line), which read a path's letters in the
// ANSI code page; on Linux, the bytes as they are. std::filesystem::path is wide on Windows, and
// its narrow form there is UTF-8, which those calls read as other letters, and so another file.
// A path crosses between the two forms here and nowhere else.
//
// `path` as those calls take it. Throws std::runtime_error naming the path when one of its
// letters has no place in the ANSI code page: kernel32 would reach another file, or none.
std::string system_path(const std::filesystem::path& path);
// The path that `text`, a path those calls gave (or the command line), names.
std::filesystem::path path_from_system(std::string_view text);

}  // namespace host_os
