#include "module_harness.h"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <utility>

#include "furn2_host.h"

HostCall modroot_call(std::int32_t module_id) {
  return {HostCall::MODROOT, module_id, 0, "", false};
}
HostCall modenable_call(std::int32_t module_id, std::int32_t enable) {
  return {HostCall::MODENABLE, module_id, enable, "", false};
}
HostCall speak_call(std::string text) {
  return {HostCall::SPEAK, 0, 0, std::move(text), false};
}
HostCall cancelline_call() {
  return {HostCall::CANCELLINE, 0, 0, "", true};
}

void PrintTo(const HostCall& call, std::ostream* out) {
  static const char* const names[] = {"f2_modroot", "f2_modenable", "f2_speak", "f2_cancelline"};
  *out << names[call.service] << "(id=" << call.module_id << ", enable=" << call.enable
       << ", text=\"" << call.text << "\"" << (call.inside_onet ? ", inside on_onet" : "") << ")";
}

void ModuleTest::SetUp() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // One folder level, whatever the test's name holds ("/" in parameterized ones), and a new
  // folder of this process's own, never one another run or user left or planted there.
  std::string name = "pinnix-" + std::string(test->name());
  std::replace(name.begin(), name.end(), '/', '_');
  std::random_device random;
  std::filesystem::path path;
  do {
    path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(random()));
  } while (!std::filesystem::create_directory(path));
  temp_folder = path.string();
  folder = temp_folder;
  Furn2Handlers handlers{this, on_modroot, on_modenable, on_speak, on_cancelline};
  furn2_set_handlers(&handlers);
  reload();
}

void ModuleTest::TearDown() {
  unload();
  furn2_set_handlers(nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(temp_folder, ignored);
}

void ModuleTest::reload() {
  std::string error;
  ASSERT_TRUE(module.load(LoadedModule::default_path(), error)) << error;
}

void ModuleTest::unload() {
  module.unload();
}

int ModuleTest::start(std::int32_t module_id) {
  ModuleStartInfo info{module_id};
  return module.entry().on_module(MODULE_START, &info);
}

int ModuleTest::event(unsigned code) {
  // A start record is passed with every event, as a host might, to show it is ignored.
  ModuleStartInfo info{12345};
  return module.entry().on_module(code, code == MODULE_START ? &info : nullptr);
}

int ModuleTest::message(std::uint32_t number) {
  WindowMessage window_message{0xDEADBEEF, number};
  return module.entry().on_wndproc(&window_message);
}

int ModuleTest::client(int code) {
  return module.entry().on_client(code);
}

int ModuleTest::send(const char* line) {
  std::size_t before = calls_.size();
  inside_onet_ = true;
  module.entry().on_onet(0, line);
  inside_onet_ = false;
  int cancellations = 0;
  for (std::size_t i = before; i < calls_.size(); ++i) {
    if (calls_[i].service == HostCall::CANCELLINE) ++cancellations;
  }
  return cancellations;
}

int ModuleTest::command(std::initializer_list<const char*> words) {
  std::vector<std::string> storage(words.begin(), words.end());
  std::vector<char*> pointers;
  for (std::string& word : storage) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return command(static_cast<int>(storage.size()), pointers.data());
}

int ModuleTest::command(int count, char** words) {
  return module.entry().on_command(count, words);
}

std::vector<HostCall> ModuleTest::take_calls() {
  std::vector<HostCall> taken = std::exchange(calls_, {});
  // Room for the next few calls, so recording them does not allocate inside the module's calls.
  calls_.reserve(16);
  return taken;
}

bool ModuleTest::armed_line_is_cancelled(const char* line) {
  activate();
  press();
  return send(line) > 0;
}

const char* ModuleTest::on_modroot(void* context, std::int32_t module_id) {
  auto* self = static_cast<ModuleTest*>(context);
  self->calls_.push_back(modroot_call(module_id));
  return self->folder ? self->folder->c_str() : nullptr;
}

void ModuleTest::on_modenable(void* context, std::int32_t module_id, std::int32_t enable) {
  static_cast<ModuleTest*>(context)->calls_.push_back(modenable_call(module_id, enable));
}

void ModuleTest::on_speak(void* context, const char* text) {
  // Null is recorded as a distinct text so a null line would show up in a failure.
  static_cast<ModuleTest*>(context)->calls_.push_back(speak_call(text ? text : "(null)"));
}

void ModuleTest::on_cancelline(void* context) {
  auto* self = static_cast<ModuleTest*>(context);
  HostCall call = cancelline_call();
  call.inside_onet = self->inside_onet_;
  self->calls_.push_back(call);
}
