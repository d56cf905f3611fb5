// The loaded module as a session of the stand-in host drives it, in the script and window
// modes alike: every call into the module goes through here, the four services are answered
// through the recorder, and the transcript gets a line for each service call as it arrives and
// for the fate of each outbound line and typed command.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "call_recorder.h"
#include "loaded_module.h"

class TranscribedModule {
 public:
  // Answers the services until destroyed. `folder` is what f2_modroot answers; the transcript
  // goes to `out`, each call's line flushed as soon as it is written.
  TranscribedModule(const ModuleEntryPoints& module, std::string folder, std::ostream& out);
  TranscribedModule(const TranscribedModule&) = delete;
  TranscribedModule& operator=(const TranscribedModule&) = delete;

  // The module's entry points, for every call into the module, once the transcript written so
  // far has reached its reader: what the module does next, even if it crashes the host, then
  // comes after all of it.
  const ModuleEntryPoints& enter();

  // Passes `text` to on_onet as an outbound line, then says whether it was sent or cancelled.
  void send(const std::string& text);
  // Passes a typed command to on_command as the host does: the words of `typed`, split at
  // blanks, without the "@" that the player typed before the first; then says whether the
  // module handled it.
  void command(std::string_view typed);

  // The enable value of the last f2_modenable since the previous call, if there was one.
  std::optional<std::int32_t> take_enable_request() { return recorder_.take_enable_request(); }

 private:
  void write_call(const HostCall& call);

  const ModuleEntryPoints& module_;
  std::ostream& out_;
  CallRecorder recorder_;
};
