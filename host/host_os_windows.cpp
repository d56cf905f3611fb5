// The host's side of Windows: loading a module as the host does, the program's folder, the
// terminal.
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "host_os.h"

namespace host_os {

const char* const MODULE_FILE_NAME = "Pinnix.dll";

void* library_open(const std::string& path, std::string& error) {
  // A path names a file, so it is made absolute: given a bare name, and some relative paths,
  // LoadLibrary would search the program's, the system's and the PATH's folders.
  char full_path[MAX_PATH];
  const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full_path, nullptr);
  if (length == 0 || length >= MAX_PATH) {
    error = "cannot load " + path + " (no full path for it)";
    return nullptr;
  }
  HMODULE library = LoadLibraryA(full_path);
  if (library == nullptr) {
    error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
  }
  return reinterpret_cast<void*>(library);
}

LibrarySymbol library_symbol(void* library, const char* name) {
  return reinterpret_cast<LibrarySymbol>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void library_close(void* library) {
  FreeLibrary(static_cast<HMODULE>(library));
}

std::string executable_folder() {
  char buffer[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return ".\\";
  std::string path(buffer, length);
  return path.substr(0, path.find_last_of("\\/") + 1);
}

bool stdin_is_terminal() {
  return _isatty(_fileno(stdin)) != 0;
}

std::string system_path(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty()) return {};
  const auto wide_length = static_cast<int>(wide.size());
  // Without WC_NO_BEST_FIT_CHARS a letter with no place would become a look-alike (an "e" for
  // a letter the code page lacks), and name another file without a word. A system whose ANSI
  // code page is UTF-8 holds every letter, and takes neither that flag nor the question.
  const UINT code_page = GetACP();
  const bool utf8 = code_page == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL lost_a_letter = FALSE;
  BOOL* lost = utf8 ? nullptr : &lost_a_letter;
  const int length =
      WideCharToMultiByte(code_page, flags, wide.data(), wide_length, nullptr, 0, nullptr, lost);
  std::string text(static_cast<std::size_t>(length), '\0');
  if (length == 0 || lost_a_letter ||
      WideCharToMultiByte(code_page, flags, wide.data(), wide_length, text.data(), length, nullptr,
                          lost) != length) {
    // The path as far as it goes, a "?" for each letter that does not fit.
    text.resize(static_cast<std::size_t>(
        WideCharToMultiByte(code_page, 0, wide.data(), wide_length, nullptr, 0, nullptr, nullptr)));
    WideCharToMultiByte(code_page, 0, wide.data(), wide_length, text.data(),
                        static_cast<int>(text.size()), nullptr, nullptr);
    throw std::runtime_error("the path \"" + text + "\" has letters that the ANSI code page (" +
                             std::to_string(code_page) +
                             ") cannot hold, shown as \"?\": kernel32's ...A functions cannot "
                             "reach it");
  }
  return text;
}

std::filesystem::path path_from_system(std::string_view text) {
  if (text.empty()) return {};
  const auto text_length = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), text_length, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), text_length, wide.data(), length);
  return std::filesystem::path(wide);
}

}  // namespace host_os
