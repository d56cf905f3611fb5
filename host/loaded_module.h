// A module library loaded the way the host loads it, with its seven entry points.
#pragma once

#include <string>

#include "../src/furn2.h"

struct ModuleEntryPoints {
  int(FURN2_CALL* on_module)(unsigned code, void* data);
  int(FURN2_CALL* on_client)(int code);
  int(FURN2_CALL* on_wndproc)(WindowMessage* message);
  int(FURN2_CALL* on_world)();
  int(FURN2_CALL* on_command)(int count, char** words);
  void(FURN2_CALL* on_inet)();
  void(FURN2_CALL* on_onet)(int unused, const char* line);
};

class LoadedModule {
 public:
  LoadedModule() = default;
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  ~LoadedModule() { unload(); }

  // Loads the library and binds all seven entry points; on failure returns false,
  // sets `error` and leaves nothing loaded.
  bool load(const std::string& path, std::string& error);
  // Unloads the library, as the host does when it lets go of the module.
  void unload();
  bool loaded() const { return library_ != nullptr; }
  const ModuleEntryPoints& entry() const { return entry_; }

  // The module built beside this program.
  static std::string default_path();

 private:
  void* library_ = nullptr;
  ModuleEntryPoints entry_{};
};
