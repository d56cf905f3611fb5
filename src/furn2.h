// The host services this module calls, and the records the host passes in.
// The services live in the host library furn2.dll (on Linux: in the program that
// loads the module) and use the C calling convention.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define FURN2_CALL __cdecl
#else
#define FURN2_CALL
#endif

// The host's own build of these services defines FURN2_API as its export attribute.
#ifndef FURN2_API
#if defined(_WIN32)
#define FURN2_API __declspec(dllimport)
#else
#define FURN2_API __attribute__((visibility("default")))
#endif
#endif

// The module events the host passes to on_module.
enum : unsigned {
  MODULE_START = 0,
  MODULE_STOP = 1,
  MODULE_ACTIVATE = 2,
  MODULE_DEACTIVATE = 3,
  MODULE_DESCRIBE = 4,
};

extern "C" {

// The records are laid out as the 32-bit host passes them: 32-bit fields, no padding. The
// 64-bit build of the tests and the stand-in host keeps that layout, so the fields are fixed-
// width integers, never pointers or longs.

// Passed with MODULE_START; only the first field is read.
struct ModuleStartInfo {
  std::int32_t module_id;
};

// Passed to on_wndproc; only the message number, the second 32-bit field, is read.
struct WindowMessage {
  std::uint32_t window;
  std::uint32_t message;
};
static_assert(offsetof(ModuleStartInfo, module_id) == 0);
static_assert(offsetof(WindowMessage, message) == 4, "the message number is the second field");

// The module's folder, owned by the host; may be null.
FURN2_API const char* FURN2_CALL f2_modroot(std::int32_t module_id);
// Asks the host to enable (non-zero) or disable (0) the module.
FURN2_API void FURN2_CALL f2_modenable(std::int32_t module_id, std::int32_t enable);
// Shows a line to the user.
FURN2_API void FURN2_CALL f2_speak(const char* text);
// Drops the outbound line the host is passing to on_onet right now.
FURN2_API void FURN2_CALL f2_cancelline();
}
