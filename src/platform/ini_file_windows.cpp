// The INI layer on Windows: kernel32's private-profile functions, as the module always used.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "platform/ini_file.h"

namespace platform {

std::string ini_read(const std::string& path, const std::string& section, const std::string& key,
                     const std::string& fallback) {
  try {
    std::string buffer(256, '\0');
    for (;;) {
      const auto size = static_cast<DWORD>(buffer.size());
      const DWORD length = GetPrivateProfileStringA(section.c_str(), key.c_str(), fallback.c_str(),
                                                    buffer.data(), size, path.c_str());
      // A cut value comes back as size - 1 characters; shorter ones are whole.
      if (length + 1 < size || size >= (1u << 30)) {
        buffer.resize(length);
        return buffer;
      }
      buffer.resize(buffer.size() * 2);
    }
  } catch (...) {
    try {
      return fallback;
    } catch (...) {
      return {};
    }
  }
}

bool ini_write(const std::string& path, const std::string& section, const std::string& key,
               const std::string& value) {
  const BOOL written =
      WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), path.c_str());
  // kernel32 keeps a cached copy of the file; this puts it on disk. It always answers FALSE.
  WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str());
  return written != 0;
}

}  // namespace platform
