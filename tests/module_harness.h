// Loads the built module the way the host does and records every service it asks
// of the host, in order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "loaded_module.h"

struct HostCall {
  enum Service { MODROOT, MODENABLE, SPEAK, CANCELLINE } service;
  std::int32_t module_id = 0;
  std::int32_t enable = 0;
  std::string text;
  bool inside_onet = false;

  bool operator==(const HostCall&) const = default;
};

HostCall modroot_call(std::int32_t module_id);
HostCall modenable_call(std::int32_t module_id, std::int32_t enable);
HostCall speak_call(std::string text);
HostCall cancelline_call();
void PrintTo(const HostCall& call, std::ostream* out);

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
  int send(const char* line);
  int command(std::initializer_list<const char*> words);
  int command(int count, char** words);

  // Calls recorded since the last take_calls().
  std::vector<HostCall> take_calls();
  // Arms the filter (activate + press) and reports whether `line` gets cancelled.
  bool armed_line_is_cancelled(const char* line);

  LoadedModule module;
  // A fresh empty folder for each test, removed afterwards.
  std::string temp_folder;
  // What f2_modroot answers (the temp folder at first); nullopt answers a null pointer.
  std::optional<std::string> folder;

 private:
  static const char* on_modroot(void* context, std::int32_t module_id);
  static void on_modenable(void* context, std::int32_t module_id, std::int32_t enable);
  static void on_speak(void* context, const char* text);
  static void on_cancelline(void* context);

  std::vector<HostCall> calls_;
  bool inside_onet_ = false;
};
