// The stand-in host's script language: one host action a line, each driving the
// loaded module, with a transcript of every service the module asks of the host.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "loaded_module.h"
#include "transcribed_module.h"

class HostSession {
 public:
  // `folder` is what f2_modroot answers. The transcript goes to `out`, errors to `err`.
  HostSession(const ModuleEntryPoints& module, std::string folder, std::ostream& out,
              std::ostream& err);
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Runs the lines of `input` until its end or `quit`; with `interactive`, prompts before
  // each line instead of echoing it. Returns the number of lines that were not valid actions.
  // A start that no stop followed is reported on `err` at the next start, or at the end.
  int run(std::istream& input, bool interactive);

 private:
  enum class LineResult { done, mistake, quit };
  LineResult run_line(std::string_view line, int line_number);

  // Before the module gets the event, so that what it says comes before the event's calls.
  void note_start_or_stop(unsigned code, std::string_view action, int line_number);
  void warn_about_unstopped_start();
  // Reports a mistake on the given line, after the transcript so far.
  LineResult fail(int line_number, const std::string& message);

  std::ostream& out_;
  std::ostream& err_;
  TranscribedModule module_;
  bool echo_actions_ = true;     // a script's actions are echoed; typed ones are on screen already
  std::string unstopped_start_;  // the action that started the module, until a stop
  int unstopped_start_line_ = 0;
};

// The actions, as `help` lists them.
extern const char* const HOST_ACTIONS_HELP;
