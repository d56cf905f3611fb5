// The host's side of a session with one loaded module, shared by the script and window modes:
// it answers the four services through the recorder, passes outbound lines and typed commands,
// and writes the transcript: a line for each service call and for each line's fate.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "call_recorder.h"
#include "loaded_module.h"

class HostServices {
 public:
  // Answers the services until destroyed. `folder` is what f2_modroot answers; the transcript
  // goes to `out`.
  HostServices(const ModuleEntryPoints& module, std::string folder, std::ostream& out);

  // Writes a transcript line for each service call the module made since the last write, in
  // order: due after every call of an entry point, before anything else is written.
  void write_calls();

  // Passes `text` to on_onet as an outbound line, then says whether it was sent or cancelled.
  void send(const std::string& text);
  // Passes a typed command to on_command as the host does: the words of `typed`, split at
  // blanks, without the "@" that the player typed before the first; then says whether the
  // module handled it.
  void command(std::string_view typed);

  // The enable value of the last f2_modenable since the previous call, if there was one.
  std::optional<std::int32_t> take_enable_request() { return recorder_.take_enable_request(); }

 private:
  const ModuleEntryPoints& module_;
  std::ostream& out_;
  CallRecorder recorder_;
};
