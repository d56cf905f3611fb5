/*
 * Plays a host's part for one module through a TranscribedModule: start, stop, activation and
 * window messages go to its entry points via enter(), and the window's clicks, keys and typed
 * lines become movement lines, sent lines or commands. Every host action is first echoed into
 * transcript_ as "> " and the action. The transcript's stream buffer cuts what is written into
 * lines, and each line goes to `out` and to a deque that holds only the newest LINES_KEPT lines.
 */
#include "window_session.h"

#include <ostream>
#include <utility>

#include "printable.h"

namespace {

// The host gives its only module this identifier.
constexpr std::int32_t MODULE_ID = 1;
constexpr std::uint32_t LEFT_BUTTON_DOWN = 0x0201;

}  // namespace

WindowSession::WindowSession(const ModuleEntryPoints& module, std::string folder, std::ostream& out)
    : out_(out), module_(module, std::move(folder), transcript_) {}

void WindowSession::start() {
  note_action("start " + std::to_string(MODULE_ID));
  ModuleStartInfo info{MODULE_ID};
  module_.enter().on_module(MODULE_START, &info);
  // A host acts on the module's request once the start is over, not from inside it.
  const std::optional<std::int32_t> enable = module_.take_enable_request();
  // Only an enable request with a nonzero value activates the module; no request, or a zero,
  // leaves it inactive.
  if (enable && *enable != 0) set_active(true);
}

void WindowSession::stop() {
  note_action("stop");
  module_.enter().on_module(MODULE_STOP, nullptr);
}

void WindowSession::pass_message(std::uint32_t window, std::uint32_t message) {
  if (message == LEFT_BUTTON_DOWN) note_action("press");
  WindowMessage record{window, message};
  module_.enter().on_wndproc(&record);
}

void WindowSession::press_at(int x, int y, int width, int height) {
  // In an 800 by 600 area a press at (500, 100) gives 1000 >= 800, so right, and 200 < 600, so up:
  // "m 9". The exact centre counts as right and down: "m 3".
  const bool right = 2 * x >= width;
  const bool up = 2 * y < height;
  walk(up ? (right ? '9' : '7') : (right ? '3' : '1'));
}

void WindowSession::walk(char direction) {
  const std::string line = std::string("m ") + direction;
  note_action("send " + line);
  module_.send(line);
}

void WindowSession::toggle_active() {
  set_active(!active_);
}

void WindowSession::type_character(char character) {
  const auto byte = static_cast<unsigned char>(character);
  // Control bytes and DEL are not added to the typed line.
  if (byte < 0x20 || byte == 0x7F) return;
  // A step digit walks only while no line is begun; once text is typed, the same digit is just
  // text.
  if (typed_line_.empty() &&
      (character == '1' || character == '3' || character == '7' || character == '9')) {
    walk(character);
    return;
  }
  typed_line_ += character;
}

void WindowSession::erase_character() {
  if (!typed_line_.empty()) typed_line_.pop_back();
}

void WindowSession::enter_line() {
  if (typed_line_.empty()) return;
  // Takes the line and leaves typed_line_ empty in one step, before the line goes out.
  const std::string line = std::exchange(typed_line_, std::string());
  if (line.starts_with('@')) {
    note_action("command " + escaped(line));
    module_.command(line);
  } else {
    note_action("send " + escaped(line));
    module_.send(line);
  }
}

bool WindowSession::clear_line() {
  if (typed_line_.empty()) return false;
  typed_line_.clear();
  return true;
}

void WindowSession::note_action(std::string_view action) {
  transcript_ << "> " << action << '\n';
}

void WindowSession::set_active(bool active) {
  note_action(active ? "activate" : "deactivate");
  module_.enter().on_module(active ? MODULE_ACTIVATE : MODULE_DEACTIVATE, nullptr);
  // active_ changes only after the module has been told.
  active_ = active;
}

void WindowSession::show_line(std::string line) {
  out_ << line << std::endl;
  // Dropping the oldest line at the limit keeps the deque at LINES_KEPT lines or fewer.
  if (lines_.size() == LINES_KEPT) lines_.pop_front();
  lines_.push_back(std::move(line));
}

WindowSession::TranscriptLines::int_type WindowSession::TranscriptLines::overflow(
    int_type character) {
  // With no put area, every character arrives here; an EOF is answered as success and is not
  // stored.
  if (traits_type::eq_int_type(character, traits_type::eof())) {
    return traits_type::not_eof(character);
  }
  // The newline itself is not kept, and a line without one waits in line_ until one arrives.
  if (traits_type::to_char_type(character) == '\n') {
    session_.show_line(std::exchange(line_, std::string()));
  } else {
    line_ += traits_type::to_char_type(character);
  }
  return character;
}
