#include "click_filter.h"

#include <cstring>

#include "furn2.h"
#include "pinnix.h"

namespace {

// Compared in this order; at most one can match, so a line is cancelled at most once.
constexpr const char* MOVEMENT_LINES[] = {"m 1", "m 3", "m 7", "m 9"};

}  // namespace

void click_filter_message(std::uint32_t message) noexcept {
  if (message == LEFT_BUTTON_PRESS && module_state.active != HOST_FALSE) {
    module_state.click_pending = true;
  }
}

void click_filter_line(const char* line) noexcept {
  if (!module_state.click_pending) return;
  const char* text = line != nullptr ? line : "";
  for (const char* movement : MOVEMENT_LINES) {
    if (std::strcmp(text, movement) == 0) f2_cancelline();
  }
  module_state.click_pending = false;
}

void click_filter_client(int code) noexcept {
  if (code == DISARMING_CLIENT_CODE) module_state.click_pending = false;
}
