// Real files read and written through kernel32's private-profile functions, for the tests that
// hold ini_text against them, and the one list of where the two differ on purpose.
#pragma once

#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "host_os.h"

namespace kernel32_ini {

// What GetPrivateProfileStringA copies out, whole: a cut result is size - 1 characters long, or
// size - 2 for a list of names, so the buffer grows until the result is shorter than that.
template <typename Fetch>
std::string whole_result(Fetch fetch, DWORD cut_margin) {
  for (DWORD size = 4096;; size *= 2) {
    std::vector<char> buffer(size);
    const DWORD length = fetch(buffer.data(), size);
    if (length + cut_margin < size) return std::string(buffer.data(), length);
  }
}

// A path here is text in the form kernel32's ...A functions take (host_os::system_path).

// The value of `key` in `section`, or nullopt when kernel32 falls back to the default.
inline std::optional<std::string> value(const std::string& path, const std::string& section,
                                        const std::string& key) {
  static constexpr char kMissing[] = "\x01missing\x01";
  const std::string result = whole_result(
      [&](char* buffer, DWORD size) {
        return GetPrivateProfileStringA(section.c_str(), key.c_str(), kMissing, buffer, size,
                                        path.c_str());
      },
      1);
  if (result == kMissing) return std::nullopt;
  return result;
}

// A list of names, each ended by a NUL; a name may be empty.
inline std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> names;
  for (std::size_t begin = 0; begin < list.size();) {
    const std::size_t end = list.find('\0', begin);
    if (end == std::string::npos) {
      names.push_back(list.substr(begin));
      break;
    }
    names.push_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
  return names;
}

inline std::vector<std::string> section_names(const std::string& path) {
  return split_names(whole_result(
      [&](char* buffer, DWORD size) {
        return GetPrivateProfileSectionNamesA(buffer, size, path.c_str());
      },
      2));
}

inline std::vector<std::string> key_names(const std::string& path, const std::string& section) {
  return split_names(whole_result(
      [&](char* buffer, DWORD size) {
        return GetPrivateProfileStringA(section.c_str(), nullptr, "", buffer, size, path.c_str());
      },
      2));
}

// The folder of the running program, where the build puts the corpus (ini_corpus/) and the
// list of known differences.
inline std::filesystem::path program_folder() {
  std::string program(MAX_PATH, '\0');
  for (;;) {
    const auto size = static_cast<DWORD>(program.size());
    const DWORD length = GetModuleFileNameA(nullptr, program.data(), size);
    if (length < size) {
      program.resize(length);
      break;
    }
    program.resize(program.size() * 2);
  }
  return host_os::path_from_system(program).parent_path();
}

// The cases where ini_text reads differently from kernel32 on purpose, from
// known_differences.txt beside the program: each case's name ("read/crlf.ini", or
// "read_cases/" and the name of a case of ini_text_test.cpp) to the reason given.
inline std::map<std::string, std::string> known_differences() {
  std::map<std::string, std::string> known;
  std::ifstream list(program_folder() / "known_differences.txt");
  EXPECT_TRUE(list) << "no known_differences.txt beside the program";
  for (std::string line; std::getline(list, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    const std::size_t colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << "no \": \" after the case: " << line;
    if (colon == std::string::npos) continue;
    known[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return known;
}

// Control bytes, quotes and non-ASCII bytes written out, so a NUL or a stray CR shows.
inline std::string shown(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

inline std::string shown(const std::optional<std::string>& value) {
  return value ? shown(*value) : "(missing)";
}

// The tests fail only on what the list does not expect. The self-test kit, run on Windows
// itself, wants the whole picture: with PINNIX_KERNEL32_REPORT naming a file, every case that
// reads differently through kernel32 (`differences`, both results, empty when none), listed or
// not, and every listed case that does not, is appended to that file.
inline void report_case(const std::string& name, const std::map<std::string, std::string>& known,
                        const std::string& differences) {
  const char* report_path = std::getenv("PINNIX_KERNEL32_REPORT");
  if (report_path == nullptr || *report_path == '\0') return;
  const auto listed = known.find(name);
  if (listed == known.end() && differences.empty()) return;
  std::ofstream report(host_os::path_from_system(report_path), std::ios::app);
  if (listed == known.end()) {
    report << "DIFFERS, not listed: " << name << differences << '\n';
  } else if (differences.empty()) {
    report << "LISTED, but reads the same: " << name << "\n  listed because: " << listed->second
           << '\n';
  } else {
    report << "differs, as listed: " << name << differences << '\n';
  }
}

// Hands out paths in a folder of its own, removed after the test. Each path is new to the
// process: kernel32 may keep a cached copy of a file keyed by its name and time.
class TempFiles : public ::testing::Test {
 protected:
  std::string file_path(const std::string& stem) {
    static int count = 0;
    return host_os::system_path(folder_ / (stem + "-" + std::to_string(++count) + ".ini"));
  }

  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("pinnix_ini_" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder_);
  }

  void TearDown() override {
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace kernel32_ini
#endif
