#include "host_services.h"

#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include "furn2_host.h"
#include "printable.h"

namespace {

// A text the module passes to a service, as the transcript shows it.
std::string service_text(const char* text) {
  return text == nullptr ? "(null)" : quoted_text(text);
}

}  // namespace

HostServices::HostServices(const ModuleEntryPoints& module, std::string folder, std::ostream& out)
    : module_(module), folder_(std::move(folder)), out_(out) {
  Furn2Handlers handlers{this, on_modroot, on_modenable, on_speak, on_cancelline};
  furn2_set_handlers(&handlers);
}

HostServices::~HostServices() {
  furn2_set_handlers(nullptr);
}

const char* HostServices::on_modroot(void* context, std::int32_t module_id) {
  auto* self = static_cast<HostServices*>(context);
  self->out_ << "  f2_modroot(" << module_id << ") -> " << quoted_text(self->folder_) << '\n';
  // The module gets a pointer into folder_, which is valid only while this object lives.
  return self->folder_.c_str();
}

void HostServices::on_modenable(void* context, std::int32_t module_id, std::int32_t enable) {
  auto* self = static_cast<HostServices*>(context);
  self->out_ << "  f2_modenable(" << module_id << ", " << enable << ")\n";
  self->enable_request_ = enable;
}

void HostServices::on_speak(void* context, const char* text) {
  auto* self = static_cast<HostServices*>(context);
  self->out_ << "  f2_speak " << service_text(text) << '\n';
}

void HostServices::on_cancelline(void* context) {
  auto* self = static_cast<HostServices*>(context);
  self->out_ << "  f2_cancelline" << (self->inside_onet_ ? "" : " (outside on_onet: ignored)")
             << '\n';
  // send resets the count before each line, so two cancels in one on_onet print "cancelled" plus
  // "(cancelled 2 times)".
  if (self->inside_onet_) ++self->cancellations_;
}

void HostServices::send(const std::string& text) {
  cancellations_ = 0;
  inside_onet_ = true;
  module_.on_onet(0, text.c_str());
  inside_onet_ = false;
  out_ << "  " << (cancellations_ > 0 ? "cancelled " : "sent ") << quoted_text(text);
  if (cancellations_ > 1) out_ << " (cancelled " << cancellations_ << " times)";
  out_ << '\n';
}

void HostServices::command(std::string_view typed) {
  std::istringstream stream{std::string(typed)};
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  // Only the host's own mark goes: a second "@" reaches the module, as the player typed it.
  if (!words.empty() && words.front().starts_with('@')) {
    // "@pnx on" becomes "pnx", "on"; "@ pnx on" leaves an empty first word, which is dropped, so
    // argc is 2 either way.
    words.front().erase(0, 1);
    if (words.front().empty()) words.erase(words.begin());
  }
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  // The array is null-terminated like argv, and points into words, which outlive the call.
  pointers.push_back(nullptr);
  const int result = module_.on_command(static_cast<int>(words.size()), pointers.data());
  out_ << "  " << (result != 0 ? "handled" : "not handled") << " (" << result << ")\n";
}

std::optional<std::int32_t> HostServices::take_enable_request() {
  // A request is handed out once: a second take with no new f2_modenable gives nullopt.
  return std::exchange(enable_request_, std::nullopt);
}
