// pinnix-host: loads a module library, plays the host's part from a script or the
// terminal, and prints what the module asks of the host.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "client_window.h"
#include "host_os.h"
#include "loaded_module.h"
#include "printable.h"
#include "session.h"
#include "window_session.h"

namespace {

namespace fs = std::filesystem;

// The widest line for a terminal 80 columns wide: a Windows console wraps a line that fills
// all 80, and its line end then leaves an empty line.
constexpr std::size_t TERMINAL_COLUMNS = 79;

constexpr const char* USAGE =
    "usage: pinnix-host [--module PATH] [--folder DIR] [SCRIPT | - | --window]\n";

void print_help(std::ostream& out) {
  out << USAGE
      << "  --module PATH  the module library (default: the one beside this program)\n"
         "  --folder DIR   what f2_modroot answers, the module's folder (default: .)\n"
         "  SCRIPT         host actions, one a line (default, or -: standard input)\n"
         "  --window       a window standing in for the game client's (Windows only):\n"
         "                 a click, or 1 3 7 9 with no line typed, walks a step; a typed\n"
         "                 line goes out on Enter, one that starts with @ as a command;\n"
         "                 F2 activates or deactivates; Esc clears the line, or ends\n"
         "actions:\n"
      << HOST_ACTIONS_HELP;
}

int usage_mistake(const std::string& message) {
  std::cerr << "pinnix-host: " << message << '\n' << USAGE << "('pinnix-host --help' says more)\n";
  return 2;
}

// Opens the file at `path` (as the command line gave it) for reading into `file`; when that
// fails, returns why.
std::optional<std::string> open_for_reading(const std::string& path, std::ifstream& file) {
  const fs::path file_path = host_os::path_from_system(path);
  std::error_code error;
  const fs::file_status status = fs::status(file_path, error);
  if (status.type() == fs::file_type::not_found) return "no such file";
  // Opening a folder would work on Linux and fail on the first read.
  if (fs::is_directory(status)) return "it is a folder";
  errno = 0;
  file.open(file_path, std::ios::binary);
  if (file) return std::nullopt;
  if (errno == EACCES || errno == EPERM) return "permission denied";
  return errno != 0 ? std::strerror(errno) : "it cannot be opened";
}

// A folder the module cannot save in is worth trying, so it is only pointed out.
void warn_about_folder(const std::string& folder) {
  std::error_code error;
  const fs::file_status status = fs::status(host_os::path_from_system(folder), error);
  const char* problem = status.type() == fs::file_type::not_found ? "does not exist"
                        : !fs::is_directory(status)               ? "is not a folder"
                                                                  : nullptr;
  if (problem != nullptr) {
    std::cerr << "pinnix-host: warning: --folder " << quoted_text(folder) << ' ' << problem
              << ", so the module cannot save its setting there\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string module_path = LoadedModule::default_path();
  std::string folder = ".";
  std::optional<std::string> script;
  bool window = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--module" || argument == "--folder") {
      const std::string value_name = argument == "--module" ? "PATH" : "DIR";
      if (i + 1 == argc) return usage_mistake(argument + " needs a " + value_name);
      const std::string value = argv[++i];
      // An empty folder would put the settings file at the root ("\PNX.ini"), and an empty
      // module path loads the program itself.
      if (value.empty()) {
        return usage_mistake(argument + " needs a " + value_name + ", not an empty one");
      }
      (argument == "--module" ? module_path : folder) = value;
    } else if (argument == "--window" && !window && !script) {
      window = true;
    } else if (argument == "--help" || argument == "-h") {
      print_help(std::cout);
      return 0;
    } else if (!script && !window && (argument == "-" || !argument.starts_with("-"))) {
      script = argument;
    } else {
      return usage_mistake("unexpected argument " + quoted_text(argument));
    }
  }

  if (window && !client_window_available()) return 2;
  const bool from_file = script && *script != "-";
  std::ifstream script_file;
  if (from_file) {
    if (auto reason = open_for_reading(*script, script_file)) {
      std::cerr << "pinnix-host: cannot read the script " << quoted_text(*script) << ": " << *reason
                << '\n';
      return 2;
    }
  }
  // The loader's own messages for these differ by system, and are less plain.
  std::ifstream module_file;
  if (auto reason = open_for_reading(module_path, module_file)) {
    std::cerr << "pinnix-host: cannot load the module " << quoted_text(module_path) << ": "
              << *reason << '\n';
    return 2;
  }
  LoadedModule module;
  std::string error;
  if (!module.load(module_path, error)) {
    std::cerr << "pinnix-host: " << error << '\n';
    return 2;
  }
  warn_about_folder(folder);

  if (window) {
    WindowSession session(module.entry(), folder, std::cout);
    return run_client_window(session);
  }

  HostSession session(module.entry(), folder, std::cout, std::cerr);
  if (from_file) return session.run(script_file, false) == 0 ? 0 : 1;
  // Someone typing at a terminal gets a prompt and no echo, whether or not they gave "-".
  const bool interactive = host_os::stdin_is_terminal();
  if (!interactive) return session.run(std::cin, false) == 0 ? 0 : 1;
  // The module's path, as given or as deep as this program's folder, shortened to fit.
  const std::string loaded = "Loaded ";
  std::cout << loaded << shortened_path(module_path, TERMINAL_COLUMNS - loaded.size() - 1)
            << ".\nType host actions; 'help' lists them, 'quit' ends.\n";
  // A typing mistake was answered on the spot; it is no failure of the run.
  session.run(std::cin, true);
  return 0;
}
