// Takes the input as PNX.ini and runs start, toggle, stop, start over it. The stop
// must write the toggled value and leave every other line of the file as it was, and
// the second start must read that value back. Any difference traps.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_recorder.h"
#include "fuzz_support.h"
#include "ini_text.h"
#include "pinnix.h"
#include "settings.h"

namespace {

namespace fs = std::filesystem;

struct Harness {
  fs::path folder;
  CallRecorder recorder;
  std::optional<std::string> saved;  // the file after the stop, shown with a violation
};

Harness* harness = nullptr;

[[noreturn]] void violation(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  if (harness->saved) {
    std::fprintf(stderr, "PNX.ini after the stop: \"");
    for (char byte : *harness->saved) {
      const auto c = static_cast<unsigned char>(byte);
      if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02X", c);
      }
    }
    std::fprintf(stderr, "\"\n");
  }
  std::fflush(stderr);
  // libFuzzer ends the process without running exit handlers.
  fuzz_support::remove_module_folder();
  __builtin_trap();
}

void check(bool holds, const char* what) {
  if (!holds) violation(what);
}

// The calls since the last take; there is no line for f2_cancelline to cancel.
std::vector<HostCall> take_calls() {
  std::vector<HostCall> calls = harness->recorder.take_calls();
  for (const HostCall& call : calls) {
    check(call.service != HostCall::CANCELLINE, "f2_cancelline without a line");
  }
  return calls;
}

// Starts the module and answers whether it asked to be enabled.
bool start(std::int32_t module_id) {
  ModuleStartInfo info{module_id};
  check(on_module(MODULE_START, &info) == 0, "start result");
  const std::vector<HostCall> calls = take_calls();
  check(calls.size() == 2 && calls[0] == modroot_call(module_id) &&
            calls[1].service == HostCall::MODENABLE && calls[1].module_id == module_id,
        "start asks for its folder, then for enablement, once each");
  check(calls[1].enable == 0 || calls[1].enable == -1, "enablement is -1 or 0");
  return calls[1].enable != 0;
}

struct Line {
  std::string_view content;
  std::string_view line_break;
};

// Lines as the INI format knows them: ended by CRLF, LF or CR.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) {
      lines.push_back({text.substr(at), {}});
      break;
    }
    std::size_t break_size = text.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    lines.push_back({text.substr(at, end - at), text.substr(end, break_size)});
    at = end + break_size;
  }
  return lines;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A key line whose name is AutoActivate; names end at a NUL, as kernel32 sees them.
bool is_setting_line(std::string_view content) {
  const std::size_t equals = content.find('=');
  if (equals == std::string_view::npos) return false;
  std::string_view name = trimmed(content.substr(0, equals));
  return equal_ignoring_case(name.substr(0, name.find('\0')), "AutoActivate");
}

std::string_view value_of(std::string_view content) {
  return trimmed(content.substr(content.find('=') + 1));
}

// Checks, without the INI code's help, that `after` is `before` with at most one line
// changed, that line being an AutoActivate line, plus at most a section header and a
// setting line added, and a line break added to a last line that had none.
void check_only_the_setting_changed(std::string_view before, std::string_view after,
                                    const std::string& written_value) {
  // The bytes that differ sit between a common head and a common tail; on the old side
  // they must lie within one line, or a line of the file was lost or merged.
  std::size_t head = 0;
  while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
  std::size_t tail = 0;
  while (tail < before.size() - head && tail < after.size() - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
    ++tail;
  }
  const std::string_view removed = before.substr(head, before.size() - head - tail);
  check(removed.find_first_of("\r\n") == std::string_view::npos,
        "the save changed more than one line");

  // A byte-order mark is not part of the first line; a file holding only one gets its
  // section right after it.
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  if (before.starts_with(byte_order_mark)) {
    check(after.starts_with(byte_order_mark), "the byte-order mark was lost");
    before.remove_prefix(byte_order_mark.size());
    after.remove_prefix(byte_order_mark.size());
  }
  const std::vector<Line> old_lines = split_lines(before);
  const std::vector<Line> new_lines = split_lines(after);
  std::size_t changed = 0;
  std::size_t added = 0;
  std::size_t i = 0;
  for (std::size_t j = 0; j < new_lines.size(); ++j) {
    const Line& line = new_lines[j];
    if (i < old_lines.size() && old_lines[i].content == line.content &&
        (old_lines[i].line_break == line.line_break ||
         (i + 1 == old_lines.size() && old_lines[i].line_break.empty()))) {
      ++i;
    } else if (i < old_lines.size() && is_setting_line(old_lines[i].content) &&
               is_setting_line(line.content) && value_of(line.content) == written_value &&
               old_lines[i].line_break == line.line_break) {
      ++changed;
      ++i;
    } else if (line.content == "[Main]" || line.content == "AutoActivate=" + written_value) {
      ++added;
    } else {
      violation("a line of the file is not kept byte for byte");
    }
  }
  check(i == old_lines.size(), "a line of the file went missing");
  check(changed + added >= 1, "the setting is neither changed nor added");
  check(changed <= 1 && added <= 2 && (changed == 0 || added == 0),
        "more than the setting was written");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path folder = fuzz_support::make_module_folder("pinnix-fuzz-settings");
  harness = new Harness{folder, CallRecorder(folder.string()), std::nullopt};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string original(reinterpret_cast<const char*>(data), size);
  const fs::path file = harness->folder / "PNX.ini";
  fuzz_support::empty_folder(harness->folder);
  check(write_file(file, original), "writing the input file");
  reset_module_state();
  harness->recorder.take_calls();
  harness->saved.reset();

  const bool first = start(1);
  const std::string stored =
      ini_text::find_value(original, "Main", "AutoActivate").value_or(std::string());
  check(first == (parse_setting_integer(stored).value_or(0) != 0),
        "start read another value than the file holds");
  check(read_file(file) == original, "reading changed the file");

  char word[] = "pnx-auto";
  char* words[] = {word};
  check(on_command(1, words) == -1, "toggle result");
  const bool toggled = !first;
  check(take_calls() == std::vector{speak_call(toggled ? "PNX: AutoEnable turned ON"
                                                       : "PNX: AutoEnable turned OFF")},
        "toggle confirmation");

  check(on_module(MODULE_STOP, nullptr) == 0, "stop result");
  check(take_calls().empty(), "the save failed");
  const std::optional<std::string> after = read_file(file);
  check(after.has_value(), "PNX.ini is gone after the save");
  harness->saved = after;
  const char* written = toggled ? "1" : "0";
  check(*after == ini_text::with_value(original, "Main", "AutoActivate", written),
        "the saved file differs from the edited text");
  check(ini_text::find_value(*after, "Main", "AutoActivate") == written,
        "the saved file reads back another value");
  check_only_the_setting_changed(original, *after, written);
  const std::size_t entries = fuzz_support::entry_count(harness->folder);
  check(entries == 1, "the save left more than PNX.ini in the folder");

  check(start(2) == toggled, "the second start did not read the saved value");
  return 0;
}
