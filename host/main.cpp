// pinnix-host: loads a module library, plays the host's part from a script or the
// terminal, and prints what the module asks of the host.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "loaded_module.h"
#include "platform/host_platform.h"
#include "session.h"

namespace {

void print_usage(std::ostream& out) {
  out << "usage: pinnix-host [--module PATH] [--folder DIR] [SCRIPT | -]\n"
         "  --module PATH  the module library to load (default: the one beside this program)\n"
         "  --folder DIR   what f2_modroot answers, the module's folder (default: .)\n"
         "  SCRIPT         host actions, one a line (default: standard input)\n"
         "actions:\n"
      << HOST_ACTIONS_HELP;
}

}  // namespace

int main(int argc, char** argv) {
  std::string module_path = LoadedModule::default_path();
  std::string folder = ".";
  std::string script;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if ((argument == "--module" || argument == "--folder") && i + 1 < argc) {
      (argument == "--module" ? module_path : folder) = argv[++i];
    } else if (argument == "--help" || argument == "-h") {
      print_usage(std::cout);
      return 0;
    } else if (script.empty() && (argument == "-" || !argument.starts_with("-"))) {
      script = argument;
    } else {
      std::cerr << "pinnix-host: unexpected argument '" << argument << "'\n";
      print_usage(std::cerr);
      return 2;
    }
  }

  LoadedModule module;
  std::string error;
  if (!module.load(module_path, error)) {
    std::cerr << "pinnix-host: " << error << '\n';
    return 2;
  }
  HostSession session(module.entry(), folder, std::cout, std::cerr);
  int errors = 0;
  if (script.empty() || script == "-") {
    bool interactive = script.empty() && platform::stdin_is_terminal();
    if (interactive) {
      std::cout << "Loaded " << module_path
                << ". Type host actions; 'help' lists them, 'quit' ends.\n";
    }
    errors = session.run(std::cin, interactive);
  } else {
    std::ifstream file(script, std::ios::binary);
    if (!file) {
      std::cerr << "pinnix-host: cannot read " << script << '\n';
      return 2;
    }
    errors = session.run(file, false);
  }
  return errors == 0 ? 0 : 1;
}
