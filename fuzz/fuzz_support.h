// What both fuzz targets need around the module: its folder and the files in it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "file_bytes.h"

namespace fuzz_support {

inline std::filesystem::path& module_folder() {
  static std::filesystem::path folder;
  return folder;
}

inline void remove_module_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(module_folder(), ignored);
}

// A new empty folder in TMPDIR, or else on /dev/shm when there is one: every save syncs the
// file (and a save that makes the file, its folder too), and on a disk those syncs would take
// most of the time of an input.
// It is removed when the process exits normally.
inline std::filesystem::path make_module_folder(const char* name) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path base = std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm", error)
                            ? fs::path("/dev/shm")
                            : fs::temp_directory_path();
  std::string pattern = (base / (std::string(name) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  module_folder() = pattern;
  std::atexit(remove_module_folder);
  return module_folder();
}

inline void empty_folder(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::filesystem::remove_all(entry.path());
  }
}

inline std::size_t entry_count(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

}  // namespace fuzz_support
