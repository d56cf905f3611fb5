// Whole files as bytes, for the tests, fuzzers and checks that set up and inspect
// settings files.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

// The bytes of a file, or nullopt when it cannot be opened.
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Replaces the file's content with `bytes`; false when that failed.
inline bool write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

#ifdef _WIN32
// On Windows a path held as narrow text has two readings: std::filesystem takes it as UTF-8,
// kernel32's ...A functions in the ANSI code page. The tests hold such a path in the second
// form, and say so: host_os::path_from_system.
std::optional<std::string> read_file(const std::string& path) = delete;
std::optional<std::string> read_file(const char* path) = delete;
bool write_file(const std::string& path, std::string_view bytes) = delete;
bool write_file(const char* path, std::string_view bytes) = delete;
#endif
