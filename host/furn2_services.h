// The host side of the four services: a stand-in for furn2 that forwards every
// call a module makes to handlers the host program or a test installs.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#if defined(FURN2_HOST_BUILD)
#define FURN2_HOST_API __declspec(dllexport)
#else
#define FURN2_HOST_API __declspec(dllimport)
#endif
#else
#define FURN2_HOST_API __attribute__((visibility("default")))
#endif

extern "C" {

struct Furn2Handlers {
  void* context;
  const char* (*modroot)(void* context, std::int32_t module_id);
  void (*modenable)(void* context, std::int32_t module_id, std::int32_t enable);
  void (*speak)(void* context, const char* text);
  void (*cancelline)(void* context);
};

// Routes the services to `handlers` (copied); null restores the defaults, which
// answer a null folder and ignore everything else.
FURN2_HOST_API void furn2_set_handlers(const Furn2Handlers* handlers);
}
