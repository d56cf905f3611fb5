#include "module_harness.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "host_os.h"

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
  temp_folder_path = path;
  // The module saves through kernel32's ...A functions, so a %TEMP% with letters of the ANSI
  // code page works as a plain one does, and one with other letters fails here, saying so.
  temp_folder = host_os::system_path(path);
  recorder.answer_folder(temp_folder);
  reload();
}

void ModuleTest::TearDown() {
  unload();
  std::error_code ignored;
  std::filesystem::remove_all(temp_folder_path, ignored);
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
