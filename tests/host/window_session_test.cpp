// The window mode's transcript, through WindowSession with a module of the test's own that
// speaks in each entry point the window calls: what a module says in a call comes after the
// action that led to it, standard output gets every line, and the window keeps the newest.
#include "window_session.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

int FURN2_CALL speak_on_module(unsigned, void*) {
  f2_speak("on_module");
  return 0;
}
int FURN2_CALL speak_on_wndproc(WindowMessage*) {
  f2_speak("on_wndproc");
  return 0;
}
int FURN2_CALL speak_on_command(int, char**) {
  f2_speak("on_command");
  return 0;
}
void FURN2_CALL speak_on_onet(int, const char*) {
  f2_speak("on_onet");
}
int FURN2_CALL silent_on_client(int) {
  return 0;
}
int FURN2_CALL silent_on_world() {
  return 0;
}
void FURN2_CALL silent_on_inet() {}

const ModuleEntryPoints SPEAKING_MODULE = {speak_on_module, silent_on_client, speak_on_wndproc,
                                           silent_on_world, speak_on_command, silent_on_inet,
                                           speak_on_onet};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

void type_and_enter(WindowSession& session, const std::string& line) {
  for (char character : line) session.type_character(character);
  session.enter_line();
}

TEST(WindowSessionTest, WhatTheModuleSaysComesAfterTheActionThatLedToIt) {
  std::ostringstream out;
  WindowSession session(SPEAKING_MODULE, "folder", out);
  session.start();
  session.pass_message(0x1234, 0x0201);  // a press, which the window then walks
  session.press_at(300, 50, 400, 200);   // up and right of the centre
  session.pass_message(0x1234, 0x0200);  // a message that is no action
  type_and_enter(session, "@pnx-auto");
  session.toggle_active();
  session.stop();
  const std::string expected = R"(> start 1
  f2_speak "on_module"
> press
  f2_speak "on_wndproc"
> send m 9
  f2_speak "on_onet"
  sent "m 9"
  f2_speak "on_wndproc"
> command @pnx-auto
  f2_speak "on_command"
  not handled (0)
> activate
  f2_speak "on_module"
> stop
  f2_speak "on_module"
)";
  EXPECT_EQ(out.str(), expected);
  std::string shown;
  for (const std::string& line : session.lines()) shown += line + '\n';
  EXPECT_EQ(shown, expected);
}

TEST(WindowSessionTest, KeepsTheNewestLinesWhileStandardOutputGetsThemAll) {
  std::ostringstream out;
  WindowSession session(SPEAKING_MODULE, "folder", out);
  session.start();
  // Each typed line makes three lines of transcript ("> send", the module's, "sent"), each
  // one of its own; enough of them to fill what the window keeps twice over.
  const int typed_lines = static_cast<int>(2 * WindowSession::LINES_KEPT / 3);
  for (int number = 0; number < typed_lines; ++number) {
    type_and_enter(session, "line " + std::to_string(number));
  }
  const std::vector<std::string> all = lines_of(out.str());
  ASSERT_EQ(all.size(), 2 + 3 * static_cast<std::size_t>(typed_lines));
  EXPECT_EQ(all.back(), "  sent \"line " + std::to_string(typed_lines - 1) + "\"");
  const std::vector<std::string> newest(all.end() - WindowSession::LINES_KEPT, all.end());
  EXPECT_EQ(std::vector<std::string>(session.lines().begin(), session.lines().end()), newest);
}

}  // namespace
