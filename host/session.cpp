/*
 * Reads host actions a line at a time and turns each into a call on the module's entry points
 * through TranscribedModule, whose enter() flushes the transcript before the module runs. run()
 * numbers the lines and counts the mistakes run_line() reports through fail(), which flushes the
 * transcript before writing to `err` so each message follows what came before it. A start with no
 * later stop is tracked by note_start_or_stop() and reported at the next start or when the run
 * ends.
 */
#include "session.h"

#include <charconv>
#include <cstdio>
#include <istream>
#include <optional>
#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include "printable.h"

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
    "  send TEXT         on_onet with the rest of the line as the outbound line\n"
    "  command WORD...   on_command with the typed words, a leading @ dropped\n"
    "  world             on_world\n"
    "  inet TEXT         on_inet with an inbound line\n"
    "  help              this list\n"
    "  quit (or exit)    end the session\n"
    "Numbers are decimal or 0x hexadecimal. A line whose first non-blank character\n"
    "is # is a comment; a # anywhere else is text like any other.\n";

namespace {

constexpr std::string_view BLANKS = " \t";
constexpr std::string_view UTF8_BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Decimal (optionally negative) or 0x hexadecimal, any value that fits in 32 bits.
std::optional<std::uint32_t> parse_number(const std::string& text) {
  // The sign is removed before parsing so that a negative number is range-checked by its
  // magnitude; with a minus the 0x prefix is not taken, so "-0x10" fails.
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
  // The whole text must be digits: "12ab" parses 12 but leaves bytes over, and a bare "-" or "0x"
  // leaves nothing to parse.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  // A negative magnitude may reach 0x80000000; the subtraction then wraps to the two's-complement
  // bits, so "-1" gives 0xFFFFFFFF and "-2147483648" gives 0x80000000.
  if (negative ? value > 0x80000000u : value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(negative ? 0u - value : value);
}

// Splits at any run of whitespace; blank text gives no words. The words only check argument counts
// and numbers, since send and command take `rest` as it is.
std::vector<std::string> split_words(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

}  // namespace

HostSession::HostSession(const ModuleEntryPoints& module, std::string folder, std::ostream& out,
                         std::ostream& err)
    : out_(out), err_(err), module_(module, std::move(folder), out) {}

// Flushing `out_` first puts the message after the transcript written so far, even when both
// streams reach one terminal.
HostSession::LineResult HostSession::fail(int line_number, const std::string& message) {
  out_.flush();
  err_ << "error: line " << line_number << ": " << message << std::endl;
  return LineResult::mistake;
}

HostSession::LineResult HostSession::run_line(std::string_view line, int line_number) {
  // Lets files with CRLF line ends read like LF ones.
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t first = line.find_first_not_of(BLANKS);
  // Blank and comment lines are neither echoed nor counted as mistakes.
  if (first == std::string_view::npos || line[first] == '#') return LineResult::done;
  line.remove_prefix(first);
  if (echo_actions_) out_ << "> " << escaped(line) << '\n';
  const std::size_t action_end = line.find_first_of(BLANKS);
  const std::string action(line.substr(0, action_end));
  // Everything after the one blank that ends the action, kept verbatim.
  const std::string rest(action_end == std::string_view::npos ? "" : line.substr(action_end + 1));
  std::vector<std::string> words = split_words(rest);
  // The module is handed C strings, which would end at the NUL.
  if (line.find('\0') != std::string_view::npos) {
    return fail(line_number,
                "the line holds a NUL byte, which would cut short what the module sees");
  }

  // Takes exactly one word that parses; any other count reports the mistake itself, so callers
  // only return mistake.
  auto one_number = [&]() -> std::optional<std::uint32_t> {
    std::optional<std::uint32_t> number;
    if (words.size() == 1) number = parse_number(words[0]);
    if (!number) fail(line_number, "'" + action + "' takes one number, decimal or 0x hex");
    return number;
  };

  if (action == "start" || action == "event") {
    auto number = one_number();
    if (!number) return LineResult::mistake;
    // `event` passes a start record too, in case the code is MODULE_START.
    ModuleStartInfo info{action == "start" ? static_cast<std::int32_t>(*number) : 0};
    // An `event` whose number equals MODULE_START also counts as a start for the unstopped-start
    // warning, with identifier 0.
    const unsigned code = action == "start" ? MODULE_START : *number;
    note_start_or_stop(code, line, line_number);
    module_.enter().on_module(code, &info);
    return LineResult::done;
  }
  if (action == "client") {
    auto code = one_number();
    if (!code) return LineResult::mistake;
    // A negative number arrives as its 32-bit pattern, so "client -1" passes -1.
    module_.enter().on_client(static_cast<int>(*code));
    return LineResult::done;
  }
  if (action == "message") {
    auto number = one_number();
    if (!number) return LineResult::mistake;
    WindowMessage message{0, *number};
    module_.enter().on_wndproc(&message);
    return LineResult::done;
  }
  if (action == "send") {
    // `rest` goes out verbatim, blanks after the first included.
    module_.send(rest);
    return LineResult::done;
  }
  if (action == "command") {
    module_.command(rest);
    return LineResult::done;
  }
  if (action == "inet") {
    module_.enter().on_inet();
    return LineResult::done;
  }

  // The rest take no arguments.
  const bool known = action == "stop" || action == "activate" || action == "deactivate" ||
                     action == "describe" || action == "press" || action == "world" ||
                     action == "help" || action == "quit" || action == "exit";
  // The excerpt keeps a long or odd action to 40 escaped bytes.
  if (!known) return fail(line_number, "unknown action '" + excerpt(action) + "' (try 'help')");
  if (!words.empty()) return fail(line_number, "'" + action + "' takes no arguments");
  if (action == "quit" || action == "exit") return LineResult::quit;
  if (action == "help") {
    out_ << HOST_ACTIONS_HELP;
  } else if (action == "press") {
    WindowMessage message{0, 0x0201};
    module_.enter().on_wndproc(&message);
  } else if (action == "world") {
    module_.enter().on_world();
  } else {
    // Only the four module events remain here, with describe as the last case.
    const unsigned code = action == "stop"         ? MODULE_STOP
                          : action == "activate"   ? MODULE_ACTIVATE
                          : action == "deactivate" ? MODULE_DEACTIVATE
                                                   : MODULE_DESCRIBE;
    note_start_or_stop(code, line, line_number);
    module_.enter().on_module(code, nullptr);
  }
  return LineResult::done;
}

int HostSession::run(std::istream& input, bool interactive) {
  int errors = 0;
  int line_number = 0;
  echo_actions_ = !interactive;
  for (std::string line;;) {
    if (interactive) out_ << "pinnix> " << std::flush;
    // A last line with no line end is still read; the loop ends at end of input.
    if (!std::getline(input, line)) break;
    ++line_number;
    std::string_view text = line;
    // The mark some editors (Notepad) put at the start of a UTF-8 file.
    if (line_number == 1 && text.starts_with(UTF8_BYTE_ORDER_MARK)) {
      text.remove_prefix(UTF8_BYTE_ORDER_MARK.size());
    }
    const LineResult result = run_line(text, line_number);
    // Flushing after every line keeps the transcript in step with the errors on `err`.
    out_.flush();
    if (result == LineResult::mistake) ++errors;
    if (result == LineResult::quit) break;
  }
  // Puts the end of an interactive run on a fresh line after the last prompt.
  if (interactive) out_ << '\n';
  // Unloading a started module is a case worth trying, but its setting then stays unsaved,
  // which looks like a broken toggle unless it is said.
  warn_about_unstopped_start();
  return errors;
}

void HostSession::note_start_or_stop(unsigned code, std::string_view action, int line_number) {
  // A start while another is outstanding warns about the old one before replacing it; a stop
  // clears it, and the other events leave it as it is.
  if (code == MODULE_START) {
    // The new start reads the setting again, and a toggle since the last start is lost.
    warn_about_unstopped_start();
    // `action` is the whole trimmed line, so the warning quotes it with its identifier, cut to 40
    // bytes.
    unstopped_start_ = excerpt(action);
    unstopped_start_line_ = line_number;
  } else if (code == MODULE_STOP) {
    unstopped_start_.clear();
  }
}

// The stored excerpt is never empty while a start is outstanding, since the line had a non-blank
// first character.
void HostSession::warn_about_unstopped_start() {
  if (unstopped_start_.empty()) return;
  out_.flush();
  err_ << "pinnix-host: '" << unstopped_start_ << "' on line " << unstopped_start_line_
       << " was never stopped, so the module did not write its setting" << std::endl;
}
