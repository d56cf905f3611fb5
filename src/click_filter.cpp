#include "click_filter.h"

#include "furn2.h"

namespace {

// The four diagonal steps "m 1", "m 3", "m 7" and "m 9", and nothing else: same
// length, same bytes. Checked byte by byte, which stops at the first difference,
// so a short line is never read past its end.
bool is_movement_line(const char* text) {
  if (text[0] != 'm' || text[1] != ' ') return false;
  const char step = text[2];
  return (step == '1' || step == '3' || step == '7' || step == '9') && text[3] == '\0';
}

}  // namespace

void examine_armed_line(const char* line) noexcept {
  if (line != nullptr && is_movement_line(line)) f2_cancelline();
  module_state.click_pending = false;
}
