// Loads the built module as the host does and saves its setting over and over, for the
// crash-safety test to kill at random moments.
//
//   save_loop FOLDER [CYCLES]
//
// Writes "ready" once the module is loaded, then for each cycle (start, toggle, stop)
// the enable value the start asked for, as "enable -1" or "enable 0". Anything the module
// says besides the toggle's confirmation goes out as "said <line>". Without CYCLES it
// loops until killed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "furn2_host.h"
#include "loaded_module.h"

namespace {

struct Host {
  std::string folder;
  std::int32_t last_enable = 1;  // neither -1 nor 0 until a start asks
};

// One write per line: the reader sees whole lines even when this process is killed.
void report(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
}

const char* on_modroot(void* context, std::int32_t) {
  return static_cast<Host*>(context)->folder.c_str();
}

void on_modenable(void* context, std::int32_t, std::int32_t enable) {
  static_cast<Host*>(context)->last_enable = enable;
}

void on_speak(void*, const char* text) {
  const std::string line = text != nullptr ? text : "(null)";
  if (line != "PNX: AutoEnable turned ON" && line != "PNX: AutoEnable turned OFF") {
    report("said " + line);
  }
}

void on_cancelline(void*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FOLDER [CYCLES]\n", argv[0]);
    return 2;
  }
  Host host{argv[1]};
  const long cycles = argc == 3 ? std::strtol(argv[2], nullptr, 10) : -1;
  Furn2Handlers handlers{&host, on_modroot, on_modenable, on_speak, on_cancelline};
  furn2_set_handlers(&handlers);

  LoadedModule module;
  std::string error;
  if (!module.load(LoadedModule::default_path(), error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  report("ready");

  char word[] = "pnx-auto";
  char* words[] = {word};
  for (long done = 0; cycles < 0 || done < cycles; ++done) {
    ModuleStartInfo info{1};
    module.entry().on_module(MODULE_START, &info);
    report("enable " + std::to_string(host.last_enable));
    module.entry().on_command(1, words);
    module.entry().on_module(MODULE_STOP, nullptr);
  }
  module.unload();
  furn2_set_handlers(nullptr);
  return 0;
}
