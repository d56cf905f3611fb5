// Linux has no client window: the host says so and runs no window.
#include <iostream>

#include "client_window.h"

// Never reached: main asks client_window_available() first, which says why there is no window.
int run_client_window(WindowSession&) {
  return 2;
}

bool client_window_available() {
  std::cerr << "pinnix-host: the window mode (--window) is Windows-only\n";
  return false;
}
