// The host's side of Linux: loading a module as the host does, the program's folder, the
// terminal.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "host_os.h"

namespace host_os {

const char* const MODULE_FILE_NAME = "Pinnix.so";

void* library_open(const std::string& path, std::string& error) {
  // With a "/" in it, a path names a file; without, dlopen would search the system's folders.
  const std::string file_path = path.find('/') == std::string::npos ? "./" + path : path;
  void* library = dlopen(file_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "cannot load " + path;
  }
  return library;
}

LibrarySymbol library_symbol(void* library, const char* name) {
  return reinterpret_cast<LibrarySymbol>(dlsym(library, name));
}

void library_close(void* library) {
  dlclose(library);
}

std::string executable_folder() {
  char buffer[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return "./";
  std::string path(buffer, static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1);
}

bool stdin_is_terminal() {
  return isatty(STDIN_FILENO) != 0;
}

std::string system_path(const std::filesystem::path& path) {
  return path.native();
}

std::filesystem::path path_from_system(std::string_view text) {
  return std::filesystem::path(text);
}

}  // namespace host_os
