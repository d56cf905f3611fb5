// The module's face towards the host: the seven entry points it exports and the
// one state record the rest of the module shares.
#pragma once

#include <cstdint>

#include "furn2.h"
#include "heap_text.h"

#if defined(_WIN32)
#define PINNIX_EXPORT extern "C" FURN2_CALL
#else
#define PINNIX_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Host boolean: 0 is false, anything else true; the module itself writes -1 for true.
constexpr std::int32_t HOST_TRUE = -1;
constexpr std::int32_t HOST_FALSE = 0;

struct ModuleState {
  std::int32_t module_id;
  std::int32_t active;
  bool click_pending;
  bool auto_activate;
  HeapText settings_path;  // null until the first start builds it
};

// The process-wide state: zero, false or empty from load until the host starts the module.
extern ModuleState module_state;

// Module events: always answers 0.
PINNIX_EXPORT int on_module(unsigned code, void* data);
// Client events: code 6 disarms the click filter; always answers 0.
PINNIX_EXPORT int on_client(int code);
// Every message of the client's window; never consumes it, always answers 0.
PINNIX_EXPORT int on_wndproc(WindowMessage* message);
// World events: nothing to do, always answers 0.
PINNIX_EXPORT int on_world();
// Typed commands: -1 when handled, 0 otherwise.
PINNIX_EXPORT int on_command(int count, char** words);
// Inbound lines: nothing to do.
PINNIX_EXPORT void on_inet();
// Outbound lines: may cancel a movement line that follows a click.
PINNIX_EXPORT void on_onet(int unused, const char* line);
