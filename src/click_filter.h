// Stops click-to-move: a left-button press while active arms the filter, and the
// very next outbound line is cancelled when it is one of the movement lines.
//
// The host calls these for every window message, client event and outbound line,
// so the common case is a field test or two, inlined into the entry points.
#pragma once

#include <cstdint>

#include "pinnix.h"

constexpr std::uint32_t LEFT_BUTTON_PRESS = 0x0201;
constexpr int DISARMING_CLIENT_CODE = 6;

// Cancels `line` (null taken as empty) through the host when it is a movement line,
// then disarms. Only for the first line after an arming press.
void examine_armed_line(const char* line) noexcept;

// Arms on a left-button press while the module is active; any other message,
// or a press while inactive, changes nothing.
inline void click_filter_message(std::uint32_t message) noexcept {
  if (message == LEFT_BUTTON_PRESS && module_state.active != HOST_FALSE) {
    module_state.click_pending = true;
  }
}

// Examines the first line after an arming press; every other line passes untouched.
inline void click_filter_line(const char* line) noexcept {
  if (module_state.click_pending) examine_armed_line(line);
}

// Client event 6 disarms; every other code changes nothing.
inline void click_filter_client(int code) noexcept {
  if (code == DISARMING_CLIENT_CODE) module_state.click_pending = false;
}
