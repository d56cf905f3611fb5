// The module's face towards the host: the seven entry points it exports and the
// one state record the rest of the module shares.
#pragma once

#include <cstdint>
#include <type_traits>

#include "furn2.h"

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
  // Owned (platform::allocate); null until the first start builds it, and when memory was
  // short for it.
  char* settings_path;
};
// The state needs no code to run when the library is loaded or the process ends: it is zero
// in the image, and the library's unload releases what it holds.
static_assert(std::is_trivially_destructible_v<ModuleState>);

// The process-wide state: zero, false or empty from load until the host starts the module.
extern ModuleState module_state;

// Gives back the settings path and puts every field back as it is at load. The library's
// unload (FreeLibrary, dlclose) runs it.
void reset_module_state() noexcept;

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
