// What a module asks of the host, recorded: the one stand-in for the host's side of the four
// services, shared by the stand-in host's transcript, the tests, the fuzzers and the
// benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "loaded_module.h"

// One service call the module made. The fields a service does not take stay zero or empty.
struct HostCall {
  enum Service { MODROOT, MODENABLE, SPEAK, CANCELLINE } service;
  std::int32_t module_id = 0;
  std::int32_t enable = 0;
  // What f2_speak was given; nullopt for a null pointer.
  std::optional<std::string> text;
  // Made while the host was inside on_onet, passing a line (CallRecorder::send).
  bool inside_onet = false;

  bool operator==(const HostCall&) const = default;
};

HostCall modroot_call(std::int32_t module_id);
HostCall modenable_call(std::int32_t module_id, std::int32_t enable);
HostCall speak_call(std::string text);
// As the host sees one made while it passes a line: the only place it takes effect.
HostCall cancelline_call();
// The call as the stand-in host's transcript shows it: `f2_modroot(7)`, `f2_modenable(7, -1)`,
// `f2_speak "PNX: ..."` (or `f2_speak (null)`), and `f2_cancelline`, marked when it came outside
// on_onet, where the host ignores it. The transcript adds the folder f2_modroot answered;
// GoogleTest prints a call with it in failure messages.
std::ostream& operator<<(std::ostream& out, const HostCall& call);

// Answers the services for as long as it lives, and records each call. One at a time: the
// services have one set of handlers (furn2_set_handlers), and the recorder restores the
// defaults when it goes.
class CallRecorder {
 public:
  // Whether the calls are kept, or only how many there were of each service: what timing
  // needs, as keeping a call costs more than the module's own work and may allocate.
  enum class Keep { calls, counts };

  // f2_modroot answers `folder`, or a null pointer for nullopt.
  explicit CallRecorder(std::optional<std::string> folder = std::nullopt, Keep keep = Keep::calls);
  CallRecorder(const CallRecorder&) = delete;
  CallRecorder& operator=(const CallRecorder&) = delete;
  ~CallRecorder();

  // What f2_modroot answers from now on.
  void answer_folder(std::optional<std::string> folder);
  const std::optional<std::string>& folder() const { return folder_; }

  // Told of each call as it arrives, before the service returns to the module: what a
  // transcript needs that must hold all a module did, also when the module never returns.
  // The calls it is told of are not kept (take_calls has none of them). Off by default; it
  // may allocate, which the allocation tests, leaving it off, must not see.
  using Observer = std::function<void(const HostCall&)>;
  void observe(Observer observer);

  // Passes `line` to on_onet as the host passes an outbound line, the calls made meanwhile
  // marked inside_onet; returns how many times the module cancelled it.
  int send(const ModuleEntryPoints& module, const char* line);

  // The calls since the previous take, in order; none when keeping counts. Room for the
  // next few is set aside here, so that recording them allocates nothing inside the
  // module's calls.
  std::vector<HostCall> take_calls();
  // How many calls of `service` there were since the previous take of its count.
  std::int64_t take_count(HostCall::Service service);
  // The enable value of the last f2_modenable since the previous take, if there was one.
  std::optional<std::int32_t> take_enable_request();

 private:
  static const char* on_modroot(void* context, std::int32_t module_id);
  static void on_modenable(void* context, std::int32_t module_id, std::int32_t enable);
  static void on_speak(void* context, const char* text);
  static void on_cancelline(void* context);
  static const char* count_modroot(void* context, std::int32_t module_id);
  static void count_modenable(void* context, std::int32_t module_id, std::int32_t enable);
  static void count_speak(void* context, const char* text);
  static void count_cancelline(void* context);
  // Marks `call` as made inside on_onet or not, and hands it to the observer or keeps it.
  void record(HostCall call);

  std::optional<std::string> folder_;
  Observer observer_;
  std::vector<HostCall> calls_;
  std::array<std::int64_t, 4> counts_{};
  std::optional<std::int32_t> enable_request_;
  bool inside_onet_ = false;
};
