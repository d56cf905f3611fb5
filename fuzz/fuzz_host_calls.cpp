// Feeds the module arbitrary sequences of host calls decoded from the input and checks
// every result and every service call it makes back against a shadow model of the
// module. Any difference traps, so libFuzzer keeps the input as a crash.
//
// Each input starts from a freshly loaded module: the state record is reset directly,
// because no sequence of host calls brings settings_path back to empty, and without that
// the behaviours before the first start (a stop that writes nothing, a toggle that the
// start then overrides) would only be reached by the first input of a process, and a
// crash found later would not replay on its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_recorder.h"
#include "fuzz_support.h"
#include "pinnix.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t LEFT_BUTTON_PRESS = 0x0201;
constexpr int DISARMING_CLIENT_CODE = 6;
constexpr std::string_view MOVEMENT_LINES[] = {"m 1", "m 3", "m 7", "m 9"};
constexpr std::string_view TOGGLE_WORD = "pnx-auto";
constexpr const char* DESCRIPTION[] = {
    "PNX: Pinnix - Version 1.0",
    ("PNX: Attempts to disable mouse-based movement for those who try to click on random "
     "passersby."),
    "PNX: @pnx-auto toggles autoenable.",
};
// Lines one step away from a movement line: case, blanks, line breaks, digits, length.
constexpr const char* NEAR_MOVEMENT_LINES[] = {
    "m 2", "M 1", "m 1 ",  " m 1", "m1",  "m  1", "m 1\r", "m 1\n", "m 10",
    "m",   "",    "m 3\t", "m\t3", "n 7", "m 9x", "mm 9",  "m 5",   "m 7\x80",
};
// Words one step away from the toggle command.
constexpr const char* NEAR_TOGGLE_WORDS[] = {
    "pnx-autox",   "@pnx-auto",   "pnx-aut", "pnx_auto",   "PNX-AUTO ",  " pnx-auto",
    "pnx-aut\xD6", "pnx-aut\xF6", "",        "pnx-auto\t", "PNX-AUTO\r", "pnxauto",
};
constexpr int MAX_STEPS = 4096;

// The module's entry points, linked in; the line's first argument, which is not read, is
// never zero, so that a module reading it would show.
const ModuleEntryPoints MODULE = {
    on_module,
    on_client,
    on_wndproc,
    on_world,
    on_command,
    on_inet,
    [](int, const char* line) { on_onet(0x5A5A5A5A, line); },
};

// What the module must be doing, kept from the contract alone.
struct Shadow {
  bool active = false;
  bool armed = false;
  bool auto_activate = false;
  bool started = false;       // a start has built the settings path
  std::optional<bool> saved;  // the value in PNX.ini, when there is one
};

struct Harness {
  fs::path folder;
  CallRecorder recorder;
  Shadow shadow;
  int step = 0;
};

Harness* harness = nullptr;

[[noreturn]] void violation(const char* what) {
  std::fprintf(stderr, "invariant violated at step %d: %s\n", harness->step, what);
  std::fflush(stderr);
  // libFuzzer ends the process without running exit handlers.
  fuzz_support::remove_module_folder();
  __builtin_trap();
}

void print_calls(const char* title, const std::vector<HostCall>& calls) {
  std::cerr << title << ":\n";
  for (const HostCall& call : calls) std::cerr << "  " << call << '\n';
}

// The calls the last step made must be `expected`; whatever the step, f2_speak never gets a
// null line, and f2_cancelline comes only inside on_onet, once at most.
void expect_calls(const std::vector<HostCall>& expected, const char* entry_point) {
  const std::vector<HostCall> calls = harness->recorder.take_calls();
  int cancellations = 0;
  for (const HostCall& call : calls) {
    if (call.service == HostCall::SPEAK && !call.text) violation("f2_speak with a null line");
    if (call.service != HostCall::CANCELLINE) continue;
    if (!call.inside_onet) violation("f2_cancelline outside on_onet");
    if (++cancellations > 1) violation("f2_cancelline twice for one line");
  }
  if (calls != expected) {
    print_calls("expected", expected);
    print_calls("made", calls);
    std::cerr.flush();
    violation(entry_point);
  }
}

void expect_result(bool as_contracted, const char* entry_point) {
  if (!as_contracted) violation(entry_point);
}

// Reads the input front to back; past its end every read answers zero.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t word() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | byte();
    return value;
  }
  // A value near `base`, where a module that compares too few bits would go wrong: the
  // value itself, one bit flipped, other high bits, or anything.
  std::uint32_t near(std::uint32_t base) {
    switch (byte() % 4) {
      case 0:
        return base;
      case 1:
        return base ^ (1u << (byte() % 32));
      case 2:
        return base | (word() & 0xFFFF0000u);
      default:
        return word();
    }
  }
  std::string bytes(std::size_t count) {
    std::string taken;
    while (count-- > 0 && !done()) taken.push_back(static_cast<char>(byte()));
    return taken;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A NUL-terminated copy in a heap block of exactly its size, so that reading past the
// terminator trips AddressSanitizer.
std::unique_ptr<char[]> exact_string(std::string_view text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// After a stop: the folder holds PNX.ini with the saved value and nothing else, or
// nothing at all when no stop has written yet.
void expect_saved_file() {
  const Shadow& shadow = harness->shadow;
  const std::size_t entries = fuzz_support::entry_count(harness->folder);
  if (!shadow.saved) {
    if (entries != 0) violation("a stop before any start wrote to the folder");
    return;
  }
  if (entries != 1) violation("the folder holds more than PNX.ini after a save");
  const std::string expected =
      std::string("[Main]\r\nAutoActivate=") + (*shadow.saved ? "1" : "0") + "\r\n";
  if (read_file(harness->folder / "PNX.ini") != expected) violation("PNX.ini after a stop");
}

void module_event(unsigned code, std::int32_t module_id, bool pass_record) {
  Shadow& shadow = harness->shadow;
  std::vector<HostCall> expected;
  switch (code) {
    case MODULE_START:
      pass_record = true;
      shadow.armed = false;
      shadow.started = true;
      shadow.auto_activate = shadow.saved.value_or(false);
      expected = {modroot_call(module_id),
                  modenable_call(module_id, shadow.auto_activate ? -1 : 0)};
      break;
    case MODULE_STOP:
      if (shadow.started) shadow.saved = shadow.auto_activate;
      break;
    case MODULE_ACTIVATE:
      shadow.active = true;
      break;
    case MODULE_DEACTIVATE:
      shadow.active = false;
      break;
    case MODULE_DESCRIBE:
      for (const char* line : DESCRIPTION) expected.push_back(speak_call(line));
      break;
    default:
      break;
  }
  auto record = std::make_unique<ModuleStartInfo>(ModuleStartInfo{module_id});
  expect_result(on_module(code, pass_record ? record.get() : nullptr) == 0, "on_module result");
  expect_calls(expected, "on_module");
  if (code == MODULE_STOP) expect_saved_file();
}

void window_message(std::uint32_t window, std::uint32_t number) {
  if (number == LEFT_BUTTON_PRESS && harness->shadow.active) harness->shadow.armed = true;
  auto message = std::make_unique<WindowMessage>(WindowMessage{window, number});
  expect_result(on_wndproc(message.get()) == 0, "on_wndproc result");
  expect_calls({}, "on_wndproc");
}

void client_event(int code) {
  if (code == DISARMING_CLIENT_CODE) harness->shadow.armed = false;
  expect_result(on_client(code) == 0, "on_client result");
  expect_calls({}, "on_client");
}

void outbound_line(const std::optional<std::string>& line) {
  Shadow& shadow = harness->shadow;
  std::vector<HostCall> expected;
  if (shadow.armed) {
    // The host sees a C string: everything from the first NUL on is not part of the line.
    const std::string_view text = line ? std::string_view(line->c_str()) : std::string_view();
    for (std::string_view movement : MOVEMENT_LINES) {
      if (text == movement) expected.push_back(cancelline_call());
    }
    shadow.armed = false;
  }
  std::unique_ptr<char[]> copy = line ? exact_string(*line) : nullptr;
  harness->recorder.send(MODULE, copy.get());
  expect_calls(expected, "on_onet");
}

bool is_toggle_word(const std::optional<std::string>& word) {
  if (!word) return false;
  const std::string_view text(word->c_str());
  if (text.size() != TOGGLE_WORD.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    if (lower != TOGGLE_WORD[i]) return false;
  }
  return true;
}

void command(int count, const std::vector<std::optional<std::string>>& words) {
  Shadow& shadow = harness->shadow;
  const bool handled = count == 1 && is_toggle_word(words.at(0));
  std::vector<HostCall> expected;
  if (handled) {
    shadow.auto_activate = !shadow.auto_activate;
    expected.push_back(speak_call(shadow.auto_activate ? "PNX: AutoEnable turned ON"
                                                       : "PNX: AutoEnable turned OFF"));
  }
  std::vector<std::unique_ptr<char[]>> storage;
  std::unique_ptr<char*[]> array;
  if (!words.empty()) {
    array = std::make_unique<char*[]>(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i]) storage.push_back(exact_string(*words[i]));
      array[i] = words[i] ? storage.back().get() : nullptr;
    }
  }
  const int result = on_command(count, array.get());
  expect_result(result == (handled ? -1 : 0), "on_command result");
  expect_calls(expected, "on_command");
}

// "pnx-auto" with bit 5 flipped where the mask says: letters change case, "-" does not
// survive it.
std::string toggle_variant(std::uint8_t mask) {
  std::string word(TOGGLE_WORD);
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (mask & (1u << i)) word[i] = static_cast<char>(word[i] ^ 0x20);
  }
  return word;
}

std::optional<std::string> command_word(InputReader& in) {
  switch (in.byte() % 4) {
    case 0:
      return std::nullopt;
    case 1:
      return toggle_variant(in.byte());
    case 2:
      return in.bytes(in.byte() % 16);
    default:
      return NEAR_TOGGLE_WORDS[in.byte() % std::size(NEAR_TOGGLE_WORDS)];
  }
}

void command_step(InputReader& in) {
  const int count = static_cast<std::int8_t>(in.byte());
  // The array holds exactly `count` words when that is a plausible number; otherwise a few,
  // so a module that read words it was not given would overrun it.
  const std::size_t size =
      count >= 1 && count <= 4 ? static_cast<std::size_t>(count) : in.byte() % 3u;
  std::vector<std::optional<std::string>> words;
  for (std::size_t i = 0; i < size; ++i) words.push_back(command_word(in));
  command(count, words);
}

// One host call per step: an operation byte, then the call's arguments. The calls that
// matter most to the filter (presses, client event 6, movement lines) own several values.
void run_step(InputReader& in) {
  const std::uint8_t op = in.byte();
  switch (op % 32) {
    case 0:
      module_event(MODULE_START, static_cast<std::int32_t>(in.word()), true);
      break;
    case 1:
      module_event(MODULE_STOP, 0, false);
      break;
    case 2:
    case 3:
      module_event(MODULE_ACTIVATE, 0, false);
      break;
    case 4:
      module_event(MODULE_DEACTIVATE, 0, false);
      break;
    case 5:
      module_event(MODULE_DESCRIBE, 0, false);
      break;
    case 6: {
      const std::uint32_t code = in.near(in.byte() % 6);
      module_event(code, static_cast<std::int32_t>(in.word()), (op & 0x80) != 0);
      break;
    }
    case 7:
    case 8:
    case 9:
    case 10:
      window_message(in.word(), LEFT_BUTTON_PRESS);
      break;
    case 11:
      window_message(in.word(), in.near(LEFT_BUTTON_PRESS));
      break;
    case 12:
      window_message(0, 0x0200u + in.byte() % 8u);
      break;
    case 13:
    case 14:
      client_event(DISARMING_CLIENT_CODE);
      break;
    case 15:
      client_event(static_cast<std::int32_t>(in.near(DISARMING_CLIENT_CODE)));
      break;
    case 16:
      client_event(in.byte() % 16 - 4);
      break;
    case 17:
    case 18:
    case 19:
      outbound_line(std::string(MOVEMENT_LINES[in.byte() % std::size(MOVEMENT_LINES)]));
      break;
    case 20:
    case 21:
      outbound_line(NEAR_MOVEMENT_LINES[in.byte() % std::size(NEAR_MOVEMENT_LINES)]);
      break;
    case 22:
    case 23:
      outbound_line(in.bytes(in.byte() % 8));
      break;
    case 24:
      outbound_line(std::nullopt);
      break;
    case 25:
    case 26:
      command(1, {toggle_variant(in.byte())});
      break;
    case 27:
    case 28:
      command_step(in);
      break;
    case 29:
      expect_result(on_world() == 0, "on_world result");
      expect_calls({}, "on_world");
      break;
    case 30:
      on_inet();
      expect_calls({}, "on_inet");
      break;
    default:
      command(1, {std::string(TOGGLE_WORD)});
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path folder = fuzz_support::make_module_folder("pinnix-fuzz-calls");
  harness = new Harness{folder, CallRecorder(folder.string()), Shadow{}, 0};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::empty_folder(harness->folder);
  reset_module_state();
  harness->shadow = Shadow{};
  harness->recorder.take_calls();
  InputReader in(data, size);
  for (harness->step = 0; harness->step < MAX_STEPS && !in.done(); ++harness->step) {
    run_step(in);
  }
  return 0;
}
