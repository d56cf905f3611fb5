// What the stand-in host and the tests need of the platform: loading a module
// library the way the host does, the program's own folder, the terminal, and the window
// that stands in for the game client's.
#pragma once

#include <string>

class WindowSession;

namespace platform {

using LibrarySymbol = void (*)();

// The module's file name on this platform: "Pinnix.dll" or "Pinnix.so".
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

// Opens a window standing in for the game client's, starts the module through `session` and
// runs the window until Escape or closing it ends it, then stops the module. Every message the
// window receives goes to the module first. Returns the exit status: 0 after the stop (1 if
// the window's message queue failed, after the stop too); 2 when the window cannot be opened,
// with the module not started. Only where client_window_available().
int run_client_window(WindowSession& session);

// Whether this platform has the client's window (Windows); where not, says so on stderr.
bool client_window_available();

}  // namespace platform
