/*
 * Routes every call into the module through enter(), which flushes the transcript first. The
 * recorder, given the folder, answers the services and hands each call to write_call() through the
 * observer set in the constructor. send() and command() add a line on the fate of the outbound
 * text or typed command once the module returns.
 */
#include "transcribed_module.h"

#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include "printable.h"

TranscribedModule::TranscribedModule(const ModuleEntryPoints& module, std::string folder,
                                     std::ostream& out)
    : module_(module), out_(out), recorder_(std::move(folder)) {
  recorder_.observe([this](const HostCall& call) { write_call(call); });
}

const ModuleEntryPoints& TranscribedModule::enter() {
  out_.flush();
  return module_;
}

void TranscribedModule::write_call(const HostCall& call) {
  out_ << "  " << call;
  // For f2_modroot the answer is shown too, as an empty quoted text when the recorder has no
  // folder.
  if (call.service == HostCall::MODROOT) {
    out_ << " -> " << quoted_text(recorder_.folder().value_or(""));
  }
  // The module may never return from the call it is in.
  out_ << '\n' << std::flush;
}

void TranscribedModule::send(const std::string& text) {
  const int cancellations = recorder_.send(enter(), text.c_str());
  out_ << "  " << (cancellations > 0 ? "cancelled " : "sent ") << quoted_text(text);
  // The count shows only from two on: three cancellations print "cancelled" plus "(cancelled 3
  // times)".
  if (cancellations > 1) out_ << " (cancelled " << cancellations << " times)";
  out_ << '\n';
}

void TranscribedModule::command(std::string_view typed) {
  std::istringstream stream{std::string(typed)};
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  // Only the host's own mark goes: a second "@" reaches the module, as the player typed it.
  if (!words.empty() && words.front().starts_with('@')) {
    // "@@x" becomes "@x", and a lone "@" is dropped, so "@ look" passes the single word "look".
    words.front().erase(0, 1);
    if (words.front().empty()) words.erase(words.begin());
  }
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  // The pointers stay valid because `words` is not changed after them; the null after the last one
  // ends the list as in argv.
  pointers.push_back(nullptr);
  const int result = enter().on_command(static_cast<int>(words.size()), pointers.data());
  out_ << "  " << (result != 0 ? "handled" : "not handled") << " (" << result << ")\n";
}
