// The game client's window as the stand-in host plays it: the module started and activated as
// the host does it, every window message passed to it, the movement lines the client sends for
// clicks and keys, the line the player types, and the transcript, which the window shows and
// standard output carries. The window itself is the system's (run_client_window in
// client_window.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "loaded_module.h"
#include "transcribed_module.h"

class WindowSession {
 public:
  // How many of the newest transcript lines the window keeps to show: more than a window
  // 16,000 pixels tall shows at 16 pixels a line, and so few that a long session's memory
  // stays flat.
  static constexpr std::size_t LINES_KEPT = 1000;

  // `folder` is what f2_modroot answers; `out` gets each transcript line as soon as it is
  // complete, flushed.
  WindowSession(const ModuleEntryPoints& module, std::string folder, std::ostream& out);
  WindowSession(const WindowSession&) = delete;
  WindowSession& operator=(const WindowSession&) = delete;

  // Starts the module with id 1, then activates it if it asked to be enabled.
  void start();
  // Stops the module, which writes its setting.
  void stop();
  // Passes one message of the window to on_wndproc, as the record the module reads.
  void pass_message(std::uint32_t window, std::uint32_t message);
  // A press of the left button at (x, y) in a client area of `width` by `height`: the client
  // walks one diagonal step toward it, seen from the centre.
  void press_at(int x, int y, int width, int height);
  // A movement key: sends "m 1", "m 3", "m 7" or "m 9" for `direction` '1', '3', '7' or '9'.
  void walk(char direction);
  // Deactivates the module when it is active, activates it otherwise.
  void toggle_active();

  // A character typed, as the client's chat line takes it: 1, 3, 7 or 9 with no line begun
  // is a step (walk); any other printable character, and those digits in a line begun, is
  // text. Control characters are not text and do nothing.
  void type_character(char character);
  // Backspace: removes the last character typed, if any.
  void erase_character();
  // Enter: a line that starts with "@" goes to on_command, as the host takes a command; any
  // other goes out to on_onet as typed, as the client sends what the player says. The line is
  // then empty; an empty line does nothing.
  void enter_line();
  // Escape: clears the typed line. Returns false when there was none to clear.
  bool clear_line();

  bool active() const { return active_; }
  // The line typed so far, not yet entered.
  const std::string& typed_line() const { return typed_line_; }
  // The newest lines of the transcript, at most LINES_KEPT, oldest first; `out` has them all.
  const std::deque<std::string>& lines() const { return lines_; }

 private:
  // The transcript as it is written: each line, as soon as it is complete, goes to `out` and
  // to lines().
  class TranscriptLines : public std::streambuf {
   public:
    explicit TranscriptLines(WindowSession& session) : session_(session) {}

   protected:
    int_type overflow(int_type character) override;

   private:
    WindowSession& session_;
    std::string line_;
  };

  // Writes a host action as the script mode echoes it.
  void note_action(std::string_view action);
  void set_active(bool active);
  void show_line(std::string line);

  std::ostream& out_;
  std::deque<std::string> lines_;
  TranscriptLines transcript_lines_{*this};
  std::ostream transcript_{&transcript_lines_};
  TranscribedModule module_;  // writes into transcript_
  std::string typed_line_;
  bool active_ = false;
};
