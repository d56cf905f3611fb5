// The window that stands in for the game client's, around a WindowSession: Windows has it
// (client_window_windows.cpp); elsewhere the host says it has none (client_window_posix.cpp).
#pragma once

class WindowSession;

// Opens a window standing in for the game client's, starts the module through `session` and
// runs the window until Escape or closing it ends it, then stops the module. Every message the
// window receives goes to the module first. Returns the exit status: 0 after the stop (1 if
// the window's message queue failed, after the stop too); 2 when the window cannot be opened,
// with the module not started. Only where client_window_available().
int run_client_window(WindowSession& session);

// Whether this system has the client's window (Windows); where not, says so on stderr.
bool client_window_available();
