#include "settings.h"

#include <algorithm>

#include "furn2.h"
#include "heap_text.h"
#include "ini_file.h"
#include "memory.h"
#include "pinnix.h"

namespace {

constexpr std::string_view SETTINGS_FILE_NAME = "PNX.ini";
constexpr const char* SETTINGS_SECTION = "Main";
constexpr const char* AUTO_ACTIVATE_KEY = "AutoActivate";
constexpr std::string_view TOGGLE_COMMAND = "PNX-AUTO";
// Stored values are a few characters; a longer one (up to a whole file on one line) is not
// copied into the client's memory but read as no value, so the setting is off.
constexpr std::size_t MAX_STORED_VALUE_LENGTH = 64 * 1024;

bool is_toggle_command(const char* word) {
  std::string_view text = word != nullptr ? word : "";
  if (text.size() != TOGGLE_COMMAND.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != TOGGLE_COMMAND[i]) return false;
  }
  return true;
}

// string_view's starts_with, without the bounds check of the substr it calls: that check
// throws, which nothing in the DLL could link at -O0.
constexpr bool begins_with(std::string_view text, std::string_view prefix) noexcept {
  return std::string_view(text.data(), std::min(prefix.size(), text.size())) == prefix;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::int32_t> parse_setting_integer(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';

  std::string_view rest = text;
  rest.remove_prefix(at);
  unsigned base = 10;
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (begins_with(rest, prefix)) {
      base = 16;
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  if (rest.empty()) return std::nullopt;

  // Decimal values must fit a signed 32-bit integer; hex ones may use all 32 bits.
  const std::uint64_t limit = base == 16 ? 0xFFFFFFFFu : (negative ? 0x80000000u : 0x7FFFFFFFu);
  std::uint64_t magnitude = 0;
  for (char c : rest) {
    int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    magnitude = magnitude * base + static_cast<unsigned>(digit);
    if (magnitude > limit) return std::nullopt;
  }
  auto bits = static_cast<std::uint32_t>(magnitude);
  if (negative) bits = 0u - bits;
  return static_cast<std::int32_t>(bits);
}

void load_settings() noexcept {
  const char* folder = f2_modroot(module_state.module_id);
  HeapText path = HeapText::joined({folder != nullptr ? folder : "", "\\", SETTINGS_FILE_NAME});
  platform::release(module_state.settings_path);
  module_state.settings_path = path.release();
  bool auto_activate = false;
  // Out of memory for the path leaves it null: the setting reads as off, the stop writes
  // nothing, and the host still gets its answer.
  if (module_state.settings_path != nullptr) {
    const HeapText stored = platform::ini_read(module_state.settings_path, SETTINGS_SECTION,
                                               AUTO_ACTIVATE_KEY, MAX_STORED_VALUE_LENGTH);
    auto_activate = parse_setting_integer(stored.view()).value_or(0) != 0;
  }
  module_state.auto_activate = auto_activate;
  f2_modenable(module_state.module_id, auto_activate ? HOST_TRUE : HOST_FALSE);
}

void save_settings() noexcept {
  // Stopped before any start: there is no file to write to.
  const char* path = module_state.settings_path;
  if (path == nullptr) return;
  if (!platform::ini_write(path, SETTINGS_SECTION, AUTO_ACTIVATE_KEY,
                           module_state.auto_activate ? "1" : "0")) {
    // Out of memory for the message: the setting stays in memory all the same.
    const HeapText message = HeapText::joined({"PNX: Unable to write to ", path});
    if (message) f2_speak(message.c_str());
  }
}

int settings_command(int count, char** words) noexcept {
  if (count != 1 || words == nullptr || !is_toggle_command(words[0])) return 0;
  module_state.auto_activate = !module_state.auto_activate;
  f2_speak(module_state.auto_activate ? "PNX: AutoEnable turned ON" : "PNX: AutoEnable turned OFF");
  return HOST_TRUE;
}
