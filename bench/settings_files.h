// The settings files that the start and stop benchmarks read and write, the same bytes on
// every platform so the figures compare.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

// What a user's PNX.ini holds after the module's first stop.
inline std::string small_settings_file() {
  return "[Main]\r\nAutoActivate=0\r\n";
}

// A settings file shared with 2000 other sections of 20 keys each, 1.25 MiB, with the
// module's section last and its key last in it: every read and write crosses the whole file.
inline std::string large_settings_file() {
  std::string text;
  text.reserve(1'320'000);
  char line[64];
  for (int section = 0; section < 2000; ++section) {
    std::snprintf(line, sizeof line, "[Section%04d]\r\n", section);
    text += line;
    for (int key = 0; key < 20; ++key) {
      std::snprintf(line, sizeof line, "Key%02d=value %04d-%02d abcdefghij\r\n", key, section, key);
      text += line;
    }
  }
  text += "[Main]\r\nWindowLeft=100\r\nWindowTop=200\r\nAutoActivate=0\r\n";
  return text;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace bench
