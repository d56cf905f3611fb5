// The self-test kit's first step, before any test runs: what the report comes from (Wine or
// Windows, WOW64, the version, the code pages), whether the kit's folder and %TEMP% are paths
// the test programs can use, and whether the kit's files are the ones it was built with.
//
// usage: kit_check LIST
//   LIST   the kit's list of files, beside this program: one "SHA-256  name" a line, names
//          with / between folders, as sha256sum writes them
//
// Writes the report's lines on stdout, in the console's code page as cmd.exe writes its own,
// and each problem also on stderr, for the console. Exit status:
//   0  every listed file is there with its listed SHA-256, and the paths are usable;
//   1  the kit's folder or %TEMP% cannot be used by the test programs (said what to do);
//   2  a file is missing, changed, or not listed where the tests read a whole folder, or the
//      list itself cannot be read;
//   3  a usage mistake.
// The kit's check guards against a damaged or altered copy (a file lost in the extraction, an
// edited corpus case), not against someone who rewrites the list with the files: the published
// SHA-256 of the kit's zip is for that.
//
// Every path here is the wide form Windows keeps; the test programs, like Furnarchy2's modules,
// go through kernel32's ...A functions, so a path is usable when the ANSI code page holds it,
// and when it fits in MAX_PATH with what the programs put under it.
#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The longest a path may be for kernel32's ...A file functions, its terminating null left out.
constexpr std::size_t LONGEST_ANSI_PATH = MAX_PATH - 1;
// What the test programs put under %TEMP% at most: a folder named after the longest test
// ("pinnix-" + "SettingsTest.SomeLongParameterisedName/12" + "-" + a random number) and
// PNX.ini or a corpus case's name in it, with room to spare.
constexpr std::size_t ROOM_UNDER_TEMP = 130;

// The text as the console shows it: in its output code page (the OEM one when there is no
// console), as cmd.exe writes its own lines into a file.
std::string console_bytes(const std::wstring& text) {
  UINT code_page = GetConsoleOutputCP();
  if (code_page == 0) code_page = GetOEMCP();
  const int length = WideCharToMultiByte(code_page, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(std::max(length, 0)), '\0');
  if (length > 0) {
    WideCharToMultiByte(code_page, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(),
                        length, nullptr, nullptr);
  }
  return bytes;
}

void write_to(DWORD which, const std::wstring& text) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  DWORD written = 0;
  if (GetConsoleMode(handle, &mode)) {
    WriteConsoleW(handle, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  // Line ends as cmd.exe writes them.
  std::wstring lines;
  for (const wchar_t c : text) {
    if (c == L'\n') lines += L'\r';
    lines += c;
  }
  const std::string bytes = console_bytes(lines);
  WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// A line of the report.
void report(const std::wstring& line) {
  write_to(STD_OUTPUT_HANDLE, line + L"\n");
}

// A problem: into the report, and on the console.
void problem(const std::wstring& line) {
  report(line);
  write_to(STD_ERROR_HANDLE, line + L"\n");
}

std::wstring widened(const char* text) {
  std::wstring wide;
  while (*text != '\0') wide += static_cast<wchar_t>(static_cast<unsigned char>(*text++));
  return wide;
}

std::wstring number(unsigned long long value) {
  return std::to_wstring(value);
}

// A function of a system DLL, looked up rather than imported, as it may not be there.
template <typename Function>
Function system_function(const wchar_t* dll, const char* name) {
  const HMODULE module = GetModuleHandleW(dll);
  if (module == nullptr) return nullptr;
  // Through void (*)(), the one cast between function types GCC takes without a warning.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// What runs the kit, which the report must tell apart: Wine's ntdll exports wine_get_version,
// Windows' does not. This 32-bit process runs under WOW64 on 64-bit Windows, which cmd.exe
// cannot tell for a program it starts (it may be 64-bit itself). RtlGetVersion gives the
// version even where a compatibility setting makes GetVersionEx lie.
void report_system() {
  using WineVersion = const char*(__cdecl*)();
  using WineHost = void(__cdecl*)(const char**, const char**);
  using IsWow64 = BOOL(WINAPI*)(HANDLE, BOOL*);
  using RtlVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  if (const auto wine_version = system_function<WineVersion>(L"ntdll.dll", "wine_get_version")) {
    const char* system = "?";
    const char* release = "?";
    if (const auto host = system_function<WineHost>(L"ntdll.dll", "wine_get_host_version")) {
      host(&system, &release);
    }
    report(L"Wine: yes, Wine " + widened(wine_version()) + L" on " + widened(system) + L" " +
           widened(release) + L" (ntdll.dll exports wine_get_version): the");
    report(L"      results below are Wine's, its kernel32 included, not Windows'");
  } else {
    report(L"Wine: no (ntdll.dll exports no wine_get_version): Windows itself");
  }
  BOOL wow64 = FALSE;
  const auto is_wow64 = system_function<IsWow64>(L"kernel32.dll", "IsWow64Process");
  if (is_wow64 == nullptr) {
    report(L"WOW64: no (kernel32.dll has no IsWow64Process: a Windows before XP SP2)");
  } else if (!is_wow64(GetCurrentProcess(), &wow64)) {
    report(L"WOW64: unknown (IsWow64Process failed, error " + number(GetLastError()) + L")");
  } else {
    report(wow64 ? L"WOW64: yes, a 32-bit process on 64-bit Windows"
                 : L"WOW64: no, a 32-bit process on 32-bit Windows");
  }
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (const auto rtl_version = system_function<RtlVersion>(L"ntdll.dll", "RtlGetVersion");
      rtl_version != nullptr && rtl_version(&version) == 0) {
    report(L"Windows version (RtlGetVersion): " + number(version.dwMajorVersion) + L"." +
           number(version.dwMinorVersion) + L"." + number(version.dwBuildNumber) +
           L", service pack " +
           (version.szCSDVersion[0] != L'\0' ? version.szCSDVersion : L"none"));
  }
  const UINT console = GetConsoleOutputCP();
  report(L"code pages: ANSI " + number(GetACP()) +
         L" (the test programs' file names go through it), OEM " + number(GetOEMCP()) +
         L", console output " +
         (console != 0 ? number(console) : L"none (no console; the OEM one)"));
}

// The characters of `path` that the ANSI code page cannot hold, as U+XXXX, empty when none.
std::wstring outside_ansi(const std::wstring& path) {
  // Under the UTF-8 code page (a Windows 10 option) every character has its bytes, and
  // WideCharToMultiByte takes no flags for it.
  if (GetACP() == CP_UTF8) return L"";
  std::wstring outside;
  for (std::size_t i = 0; i < path.size(); ++i) {
    std::size_t length = 1;
    if (IS_HIGH_SURROGATE(path[i]) && i + 1 < path.size()) length = 2;
    BOOL lost = FALSE;
    char bytes[8];
    const int written =
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, &path[i], static_cast<int>(length), bytes,
                            sizeof bytes, nullptr, &lost);
    if (written == 0 || lost) {
      unsigned long code = path[i];
      if (length == 2) code = 0x10000 + ((code - 0xD800) << 10) + (path[i + 1] - 0xDC00u);
      wchar_t shown[16];
      std::swprintf(shown, 16, L" U+%04lX", code);
      outside += shown;
    }
    i += length - 1;
  }
  return outside;
}

std::wstring module_folder() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  const std::size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

std::wstring temp_folder() {
  wchar_t path[MAX_PATH + 2];
  const DWORD length = GetTempPathW(MAX_PATH + 2, path);
  if (length == 0 || length > MAX_PATH + 1) {
    // Longer than GetTempPathW hands out: %TMP% or %TEMP% as set.
    std::wstring value(32768, L'\0');
    DWORD size = GetEnvironmentVariableW(L"TMP", value.data(), 32768);
    if (size == 0) size = GetEnvironmentVariableW(L"TEMP", value.data(), 32768);
    value.resize(size);
    return value;
  }
  std::wstring folder(path, length);
  if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  return folder;
}

const std::wstring MOVE_THE_KIT =
    L"  What to do: extract the kit again into a folder with a short name of plain letters,\n"
    L"  for example C:\\PinnixTest, and run selftest.cmd there.";
const std::wstring MOVE_TEMP =
    L"  What to do: run the kit with TEMP and TMP set to a folder with a short name of plain\n"
    L"  letters, in a Command Prompt, for example:\n"
    L"    mkdir C:\\PinnixTemp\n"
    L"    set TEMP=C:\\PinnixTemp\n"
    L"    set TMP=C:\\PinnixTemp\n"
    L"  then selftest.cmd, typed with the kit's folder before it, in the same window.";

// A path the test programs cannot use: what is wrong and what to do. False when it is usable.
bool path_refused(const std::wstring& what, const std::wstring& path, std::size_t room,
                  const std::wstring& room_for, const std::wstring& what_to_do) {
  const std::wstring outside = outside_ansi(path);
  if (!outside.empty()) {
    problem(L"CANNOT RUN HERE: " + what + L" holds characters that this Windows' ANSI code page (" +
            number(GetACP()) + L")");
    problem(L"  cannot hold:" + outside + L".");
    problem(L"  It is " + path + L" (the console shows those characters as ?).");
    problem(
        L"  The test programs, like Furnarchy2's modules, open files by names in that code page:");
    problem(L"  under this folder every test would fail, for no fault of the module.");
    problem(what_to_do);
    return true;
  }
  if (path.size() + room > LONGEST_ANSI_PATH) {
    problem(L"CANNOT RUN HERE: " + what + L" is " + number(path.size()) + L" characters long:");
    problem(L"  with " + room_for + L" (" + number(room) + L" more), a path would pass the " +
            number(LONGEST_ANSI_PATH) + L" characters that Windows' ANSI file functions take.");
    problem(L"  It is " + path);
    problem(what_to_do);
    return true;
  }
  return false;
}

// The SHA-256 of the file at `path`, in hexadecimal; false when it cannot be read.
bool sha256_of(const std::wstring& path, BCRYPT_ALG_HANDLE algorithm, std::string& hex) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool read = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  static unsigned char buffer[1 << 16];
  DWORD got = 0;
  while (read && (read = ReadFile(file, buffer, sizeof buffer, &got, nullptr)) && got > 0) {
    read = BCryptHashData(hash, buffer, got, 0) >= 0;
  }
  unsigned char digest[32];
  read = read && BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
  if (hash != nullptr) BCryptDestroyHash(hash);
  CloseHandle(file);
  if (!read) return false;
  hex.clear();
  for (const unsigned char byte : digest) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return true;
}

bool read_file(const std::wstring& path, std::string& bytes) {
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[4096];
  DWORD got = 0;
  bool read = true;
  while ((read = ReadFile(file, buffer, sizeof buffer, &got, nullptr)) && got > 0) {
    bytes.append(buffer, got);
  }
  CloseHandle(file);
  return read;
}

std::wstring windows_name(const std::string& name) {
  std::wstring wide = widened(name.c_str());
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

// The listed files: name (with \ between folders) to SHA-256. False when the list is no list.
bool read_list(const std::wstring& path, std::map<std::wstring, std::string>& listed) {
  std::string text;
  if (!read_file(path, text)) return false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.size() < 67 || line.compare(64, 2, "  ") != 0 ||
        line.find_first_not_of("0123456789abcdef") < 64) {
      return false;
    }
    listed[windows_name(line.substr(66))] = line.substr(0, 64);
  }
  return !listed.empty();
}

// The entries of `folder` (relative to the kit's), files and folders, each with its relative
// name.
std::vector<std::wstring> entries_of(const std::wstring& kit, const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((kit + L"\\" + folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(folder + L"\\" + name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// Every listed file there with its SHA-256, and in the folders that the tests read whole (all
// but the kit's own), nothing else. Names each file that is not so. `listed` is empty when the
// list could not be read.
bool files_as_listed(const std::wstring& kit, const std::wstring& list_name,
                     const std::map<std::wstring, std::string>& listed) {
  if (listed.empty()) {
    problem(L"KIT DAMAGED: its list of files, " + list_name +
            L", is missing or unreadable: nothing can be checked.");
    problem(L"  What to do: extract the whole zip again, into a new folder.");
    return false;
  }
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
    problem(L"KIT NOT CHECKED: this Windows' bcrypt.dll gives no SHA-256.");
    return false;
  }
  std::size_t damaged = 0;
  std::set<std::wstring> folders;
  std::set<std::wstring> names;
  for (const auto& [name, listed_hash] : listed) {
    names.insert(name);
    for (std::size_t slash = name.find(L'\\'); slash != std::wstring::npos;
         slash = name.find(L'\\', slash + 1)) {
      folders.insert(name.substr(0, slash));
    }
    std::string hash;
    if (!sha256_of(kit + L"\\" + name, algorithm, hash)) {
      const DWORD error = GetLastError();
      problem(L"KIT DAMAGED: " + name +
              (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? std::wstring(L" is missing")
                   : L" cannot be read (error " + number(error) + L")"));
      ++damaged;
    } else if (hash != listed_hash) {
      problem(L"KIT DAMAGED: " + name + L" is not the kit's: SHA-256 " + widened(hash.c_str()) +
              L", listed " + widened(listed_hash.c_str()));
      ++damaged;
    }
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  for (const std::wstring& folder : folders) {
    for (const std::wstring& name : entries_of(kit, folder)) {
      if (names.count(name) == 0 && folders.count(name) == 0) {
        problem(L"KIT DAMAGED: " + name + L" is not one of the kit's files, in a folder the " +
                L"tests read whole");
        ++damaged;
      }
    }
  }
  if (damaged > 0) {
    problem(L"  What to do: extract the whole zip again, into a new folder; no test ran.");
    return false;
  }
  report(L"all " + number(listed.size()) + L" files of " + list_name +
         L" are there, with their SHA-256");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    write_to(STD_ERROR_HANDLE, L"usage: kit_check LIST\n");
    return 3;
  }
  report_system();
  const std::wstring kit = module_folder();
  const std::wstring temp = temp_folder();
  report(L"kit folder: " + kit);
  report(L"%TEMP% of the test programs: " + temp);
  const std::wstring list_name = widened(argv[1]);

  // The longest name in the kit, which the kit's folder must leave room for.
  std::map<std::wstring, std::string> listed;
  if (!read_list(kit + L"\\" + list_name, listed)) listed.clear();
  std::size_t longest = 0;
  std::wstring longest_name;
  for (const auto& entry : listed) {
    if (entry.first.size() > longest) {
      longest = entry.first.size();
      longest_name = entry.first;
    }
  }
  const bool kit_refused = path_refused(L"the kit's folder", kit, longest + 1,
                                        L"its longest file name, " + longest_name, MOVE_THE_KIT);
  const bool temp_refused =
      path_refused(L"%TEMP%", temp, ROOM_UNDER_TEMP, L"what the tests make in it", MOVE_TEMP);
  if (kit_refused || temp_refused) return 1;
  return files_as_listed(kit, list_name, listed) ? 0 : 2;
}
