// A library with empty entry points of the module's shapes, loaded and called the way the
// host calls the module: the floor that the module's per-call figures are measured against.
#include <cstdint>

#define EMPTY_EXPORT extern "C" __attribute__((visibility("default")))

EMPTY_EXPORT int empty_call(int code) {
  // Keeps the body from being folded with anything else, without doing work.
  asm volatile("" : : "r"(code));
  return 0;
}

EMPTY_EXPORT void empty_line(int /*unused*/, const char* line) {
  asm volatile("" : : "r"(line));
}
