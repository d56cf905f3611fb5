// Loads the built module the way the host does, in a fresh folder of its own, with a
// recorder of every service it asks of the host.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "call_recorder.h"
#include "file_bytes.h"
#include "loaded_module.h"

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads a fresh copy of the module: every field back to zero.
  void reload();
  void unload();

  int start(std::int32_t module_id);
  int stop() { return event(MODULE_STOP); }
  int activate() { return event(MODULE_ACTIVATE); }
  int deactivate() { return event(MODULE_DEACTIVATE); }
  int describe() { return event(MODULE_DESCRIBE); }
  int event(unsigned code);
  int press() { return message(0x0201); }
  int message(std::uint32_t number);
  int client(int code);
  // Passes an outbound line; returns how many times the module cancelled it.
  int send(const char* line) { return recorder.send(module.entry(), line); }
  int command(std::initializer_list<const char*> words);
  int command(int count, char** words);

  // Calls recorded since the last take_calls().
  std::vector<HostCall> take_calls() { return recorder.take_calls(); }

  // Answers f2_modroot with the temp folder until told otherwise (answer_folder).
  CallRecorder recorder;
  // Declared after the recorder, so that the module goes first.
  LoadedModule module;
  // A fresh empty folder for each test, removed afterwards: as the module gets it (in the form
  // kernel32's ...A functions take, host_os::system_path), and as a path.
  std::string temp_folder;
  std::filesystem::path temp_folder_path;
};
