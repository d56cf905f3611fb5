// The host's side of a session with one loaded module, shared by the script and window modes:
// it answers the four services and passes outbound lines, and writes a transcript line for
// each service call and for each line's fate.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "loaded_module.h"

class HostServices {
 public:
  // Routes the services to this object until it is destroyed. `folder` is what f2_modroot
  // answers; the transcript goes to `out`.
  HostServices(const ModuleEntryPoints& module, std::string folder, std::ostream& out);
  HostServices(const HostServices&) = delete;
  HostServices& operator=(const HostServices&) = delete;
  ~HostServices();

  // Passes `text` to on_onet as an outbound line, then says whether it was sent or cancelled.
  void send(const std::string& text);
  // Passes a typed command to on_command as the host does: the words of `typed`, split at
  // blanks, without the "@" that the player typed before the first; then says whether the
  // module handled it.
  void command(std::string_view typed);

  // The enable value of the last f2_modenable since the previous call, if there was one.
  std::optional<std::int32_t> take_enable_request();

 private:
  static const char* on_modroot(void* context, std::int32_t module_id);
  static void on_modenable(void* context, std::int32_t module_id, std::int32_t enable);
  static void on_speak(void* context, const char* text);
  static void on_cancelline(void* context);

  const ModuleEntryPoints& module_;
  std::string folder_;
  std::ostream& out_;
  bool inside_onet_ = false;
  int cancellations_ = 0;
  std::optional<std::int32_t> enable_request_;
};
