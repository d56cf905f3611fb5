// Stops click-to-move: a left-button press while active arms the filter, and the
// very next outbound line is cancelled when it is one of the movement lines.
#pragma once

#include <cstdint>

constexpr std::uint32_t LEFT_BUTTON_PRESS = 0x0201;
constexpr int DISARMING_CLIENT_CODE = 6;

// Arms on a left-button press while the module is active; any other message,
// or a press while inactive, changes nothing.
void click_filter_message(std::uint32_t message) noexcept;

// Examines the first line after an arming press (null taken as empty), cancels it
// through the host when it is a movement line, and disarms either way.
void click_filter_line(const char* line) noexcept;

// Client event 6 disarms; every other code changes nothing.
void click_filter_client(int code) noexcept;
