/*
 * Stands in for the host's furn2 services: constructing a recorder installs its handlers through
 * furn2_set_handlers, and destroying any recorder clears them. With Keep::calls each handler
 * records a HostCall and then counts it; otherwise the handlers only count. take_calls, take_count
 * and take_enable_request each return what was gathered and reset it. send marks the calls the
 * module makes during one on_onet line.
 */
#include "call_recorder.h"

#include <ostream>
#include <utility>

#include "furn2_services.h"
#include "printable.h"

namespace {

// Capacity reserved for calls_ at construction and after each take_calls, so the few calls one
// step makes do not reallocate.
constexpr std::size_t ROOM_FOR_CALLS = 16;

}  // namespace

HostCall modroot_call(std::int32_t module_id) {
  return {HostCall::MODROOT, module_id, 0, std::nullopt, false};
}
HostCall modenable_call(std::int32_t module_id, std::int32_t enable) {
  return {HostCall::MODENABLE, module_id, enable, std::nullopt, false};
}
HostCall speak_call(std::string text) {
  return {HostCall::SPEAK, 0, 0, std::move(text), false};
}
// Built with inside_onet true, the flag record() gives a cancel made during send().
HostCall cancelline_call() {
  return {HostCall::CANCELLINE, 0, 0, std::nullopt, true};
}

std::ostream& operator<<(std::ostream& out, const HostCall& call) {
  switch (call.service) {
    case HostCall::MODROOT:
      out << "f2_modroot(" << call.module_id << ")";
      break;
    case HostCall::MODENABLE:
      out << "f2_modenable(" << call.module_id << ", " << call.enable << ")";
      break;
    case HostCall::SPEAK:
      out << "f2_speak " << (call.text ? quoted_text(*call.text) : "(null)");
      break;
    case HostCall::CANCELLINE:
      out << "f2_cancelline" << (call.inside_onet ? "" : " (outside on_onet: ignored)");
      break;
  }
  return out;
}

// folder_ is what on_modroot answers the module; nullopt makes it answer null.
CallRecorder::CallRecorder(std::optional<std::string> folder, Keep keep)
    : folder_(std::move(folder)) {
  calls_.reserve(ROOM_FOR_CALLS);
  const Furn2Handlers handlers =
      keep == Keep::calls
          ? Furn2Handlers{this, on_modroot, on_modenable, on_speak, on_cancelline}
          : Furn2Handlers{this, count_modroot, count_modenable, count_speak, count_cancelline};
  furn2_set_handlers(&handlers);
}

CallRecorder::~CallRecorder() {
  furn2_set_handlers(nullptr);
}

void CallRecorder::answer_folder(std::optional<std::string> folder) {
  folder_ = std::move(folder);
}

void CallRecorder::observe(Observer observer) {
  observer_ = std::move(observer);
}

// counts_ is never reset here, so the result is a difference: 3 cancels before and 4 after gives
// 1.
int CallRecorder::send(const ModuleEntryPoints& module, const char* line) {
  const std::int64_t before = counts_[HostCall::CANCELLINE];
  inside_onet_ = true;
  module.on_onet(0, line);
  inside_onet_ = false;
  return static_cast<int>(counts_[HostCall::CANCELLINE] - before);
}

std::vector<HostCall> CallRecorder::take_calls() {
  // The exchanged-in vector is empty with no capacity, hence the reserve that follows.
  std::vector<HostCall> taken = std::exchange(calls_, {});
  calls_.reserve(ROOM_FOR_CALLS);
  return taken;
}

std::int64_t CallRecorder::take_count(HostCall::Service service) {
  return std::exchange(counts_[service], 0);
}

std::optional<std::int32_t> CallRecorder::take_enable_request() {
  return std::exchange(enable_request_, std::nullopt);
}

const char* CallRecorder::on_modroot(void* context, std::int32_t module_id) {
  static_cast<CallRecorder*>(context)->record(modroot_call(module_id));
  // The folder answer comes from count_modroot, so recording and counting give the module the same
  // pointer.
  return count_modroot(context, module_id);
}

void CallRecorder::on_modenable(void* context, std::int32_t module_id, std::int32_t enable) {
  static_cast<CallRecorder*>(context)->record(modenable_call(module_id, enable));
  count_modenable(context, module_id, enable);
}

void CallRecorder::on_speak(void* context, const char* text) {
  HostCall call{HostCall::SPEAK, 0, 0, std::nullopt, false};
  // A null text stays nullopt, which operator<< prints as "(null)".
  if (text != nullptr) call.text = text;
  static_cast<CallRecorder*>(context)->record(std::move(call));
  count_speak(context, text);
}

void CallRecorder::on_cancelline(void* context) {
  static_cast<CallRecorder*>(context)->record({HostCall::CANCELLINE, 0, 0, std::nullopt, false});
  count_cancelline(context);
}

void CallRecorder::record(HostCall call) {
  call.inside_onet = inside_onet_;
  // With an observer set, calls go to it and never into calls_, so take_calls returns none of
  // them.
  if (observer_) {
    observer_(call);
  } else {
    calls_.push_back(std::move(call));
  }
}

const char* CallRecorder::count_modroot(void* context, std::int32_t) {
  auto* self = static_cast<CallRecorder*>(context);
  ++self->counts_[HostCall::MODROOT];
  // The pointer stays valid only while folder_ is not replaced by answer_folder.
  return self->folder_ ? self->folder_->c_str() : nullptr;
}

void CallRecorder::count_modenable(void* context, std::int32_t, std::int32_t enable) {
  auto* self = static_cast<CallRecorder*>(context);
  ++self->counts_[HostCall::MODENABLE];
  // Only the latest enable value is kept until take_enable_request returns it.
  self->enable_request_ = enable;
}

void CallRecorder::count_speak(void* context, const char*) {
  ++static_cast<CallRecorder*>(context)->counts_[HostCall::SPEAK];
}

void CallRecorder::count_cancelline(void* context) {
  ++static_cast<CallRecorder*>(context)->counts_[HostCall::CANCELLINE];
}
