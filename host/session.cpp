#include "session.h"

#include <charconv>
#include <cstdio>
#include <istream>
#include <optional>
#include <ostream>
#include <sstream>
#include <vector>

#include "furn2_host.h"

const char* const HOST_ACTIONS_HELP =
    "  start ID          MODULE_START with module identifier ID\n"
    "  stop              MODULE_STOP\n"
    "  activate          MODULE_ACTIVATE\n"
    "  deactivate        MODULE_DEACTIVATE\n"
    "  describe          MODULE_DESCRIBE\n"
    "  event N           on_module with any 32-bit event code N\n"
    "  client N          on_client with client event code N\n"
    "  message N         on_wndproc with window message number N\n"
    "  press             on_wndproc with a left-button press (message 0x0201)\n"
    "  send TEXT         on_onet with the outbound line TEXT (the rest of the line, as is)\n"
    "  command WORD...   on_command with the typed words (without the '@')\n"
    "  world             on_world\n"
    "  inet TEXT         on_inet with an inbound line\n"
    "  help              this list\n"
    "  quit              end the session\n"
    "Numbers are decimal or 0x hexadecimal; lines starting with # are comments.\n";

namespace {

// Quotes a host string so that blanks and control bytes show in the transcript.
std::string quoted(const char* text) {
  if (text == nullptr) return "(null)";
  std::string result = "\"";
  for (const char* at = text; *at != '\0'; ++at) {
    auto byte = static_cast<unsigned char>(*at);
    if (byte == '"' || byte == '\\') {
      result += '\\';
      result += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      result += escaped;
    } else {
      result += static_cast<char>(byte);
    }
  }
  return result + "\"";
}

// Decimal (optionally negative) or 0x hexadecimal, any value that fits in 32 bits.
std::optional<std::uint32_t> parse_number(const std::string& text) {
  std::string_view digits = text;
  bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  int base = 10;
  if (!negative && (digits.starts_with("0x") || digits.starts_with("0X"))) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  if (negative ? value > 0x80000000u : value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(negative ? 0u - value : value);
}

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

}  // namespace

HostSession::HostSession(const ModuleEntryPoints& module, std::string folder, std::ostream& out,
                         std::ostream& err)
    : module_(module), folder_(std::move(folder)), out_(out), err_(err) {
  Furn2Handlers handlers{this, on_modroot, on_modenable, on_speak, on_cancelline};
  furn2_set_handlers(&handlers);
}

HostSession::~HostSession() {
  furn2_set_handlers(nullptr);
}

const char* HostSession::on_modroot(void* context, std::int32_t module_id) {
  auto* self = static_cast<HostSession*>(context);
  self->out_ << "  f2_modroot(" << module_id << ") -> " << quoted(self->folder_.c_str()) << '\n';
  return self->folder_.c_str();
}

void HostSession::on_modenable(void* context, std::int32_t module_id, std::int32_t enable) {
  auto* self = static_cast<HostSession*>(context);
  self->out_ << "  f2_modenable(" << module_id << ", " << enable << ")\n";
}

void HostSession::on_speak(void* context, const char* text) {
  auto* self = static_cast<HostSession*>(context);
  self->out_ << "  f2_speak " << quoted(text) << '\n';
}

void HostSession::on_cancelline(void* context) {
  auto* self = static_cast<HostSession*>(context);
  self->out_ << "  f2_cancelline" << (self->inside_onet_ ? "" : " (outside on_onet: ignored)")
             << '\n';
  if (self->inside_onet_) ++self->cancellations_;
}

void HostSession::send(const std::string& text) {
  cancellations_ = 0;
  inside_onet_ = true;
  module_.on_onet(0, text.c_str());
  inside_onet_ = false;
  out_ << "  " << (cancellations_ > 0 ? "cancelled " : "sent ") << quoted(text.c_str());
  if (cancellations_ > 1) out_ << " (cancelled " << cancellations_ << " times)";
  out_ << '\n';
}

void HostSession::fail(int line_number, const std::string& message) {
  out_.flush();
  err_ << "error: line " << line_number << ": " << message << std::endl;
}

bool HostSession::run_line(const std::string& raw_line, int line_number) {
  std::string line = raw_line;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos || line[first] == '#') return true;
  std::size_t action_end = line.find_first_of(" \t", first);
  std::string action = line.substr(first, action_end - first);
  // Everything after the one blank that ends the action, kept verbatim.
  std::string rest = action_end == std::string::npos ? "" : line.substr(action_end + 1);
  std::vector<std::string> words = split_words(rest);

  auto one_number = [&]() -> std::optional<std::uint32_t> {
    std::optional<std::uint32_t> number;
    if (words.size() == 1) number = parse_number(words[0]);
    if (!number) fail(line_number, "'" + action + "' takes one number, decimal or 0x hex");
    return number;
  };
  auto no_arguments = [&]() {
    if (!words.empty()) fail(line_number, "'" + action + "' takes no arguments");
    return words.empty();
  };

  if (action == "help") {
    out_ << HOST_ACTIONS_HELP;
    return true;
  }
  if (echo_actions_) out_ << "> " << line.substr(first) << '\n';
  if (action == "start") {
    auto id = one_number();
    if (!id) return false;
    ModuleStartInfo info{static_cast<std::int32_t>(*id)};
    module_.on_module(MODULE_START, &info);
  } else if (action == "stop" || action == "activate" || action == "deactivate" ||
             action == "describe") {
    if (!no_arguments()) return false;
    unsigned code = action == "stop"         ? MODULE_STOP
                    : action == "activate"   ? MODULE_ACTIVATE
                    : action == "deactivate" ? MODULE_DEACTIVATE
                                             : MODULE_DESCRIBE;
    module_.on_module(code, nullptr);
  } else if (action == "event") {
    auto code = one_number();
    if (!code) return false;
    ModuleStartInfo info{0};
    module_.on_module(*code, &info);
  } else if (action == "client") {
    auto code = one_number();
    if (!code) return false;
    module_.on_client(static_cast<int>(*code));
  } else if (action == "message" || action == "press") {
    std::optional<std::uint32_t> number = 0x0201;
    if (action == "message")
      number = one_number();
    else if (!no_arguments())
      return false;
    if (!number) return false;
    WindowMessage message{0, *number};
    module_.on_wndproc(&message);
  } else if (action == "send") {
    send(rest);
  } else if (action == "command") {
    std::vector<char*> pointers;
    for (std::string& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    int result = module_.on_command(static_cast<int>(words.size()), pointers.data());
    out_ << "  " << (result != 0 ? "handled" : "not handled") << " (" << result << ")\n";
  } else if (action == "world") {
    module_.on_world();
  } else if (action == "inet") {
    module_.on_inet();
  } else {
    fail(line_number, "unknown action '" + action + "' (try 'help')");
    return false;
  }
  return true;
}

int HostSession::run(std::istream& input, bool interactive) {
  int errors = 0;
  int line_number = 0;
  echo_actions_ = !interactive;
  for (std::string line;;) {
    if (interactive) out_ << "pinnix> " << std::flush;
    if (!std::getline(input, line)) break;
    ++line_number;
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\r')) {
      trimmed.remove_suffix(1);
    }
    if (trimmed == "quit" || trimmed == "exit") break;
    if (!run_line(line, line_number)) ++errors;
    out_.flush();
  }
  if (interactive) out_ << '\n';
  return errors;
}
