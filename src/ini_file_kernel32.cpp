// The INI layer on Windows: kernel32's private-profile functions, as the module always used.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "ini_file.h"

namespace platform {

HeapText ini_read(const char* path, const char* section, const char* key,
                  std::size_t max_length) noexcept {
  // Settings values are short: the first buffer nearly always holds the whole value. A longer
  // one gets a buffer twice the size until it fits, up to room for max_length + 1 characters.
  const std::size_t largest = max_length < MAXDWORD - 2 ? max_length + 2 : MAXDWORD;
  std::size_t size = largest < 256 ? largest : 256;
  for (;;) {
    HeapText buffer = HeapText::with_length(size - 1);
    if (!buffer) return buffer;
    const auto dword_size = static_cast<DWORD>(size);
    const DWORD length =
        GetPrivateProfileStringA(section, key, "", buffer.data(), dword_size, path);
    // A cut value comes back as size - 1 characters; shorter ones are whole.
    if (length + 1 < dword_size) {
      buffer.truncate(length);
      return buffer;
    }
    if (size == largest) return {};
    size = size < largest / 2 ? size * 2 : largest;
  }
}

bool ini_write(const char* path, const char* section, const char* key, const char* value) noexcept {
  const BOOL written = WritePrivateProfileStringA(section, key, value, path);
  // kernel32 keeps a cached copy of the file; this puts it on disk. It always answers FALSE.
  WritePrivateProfileStringA(nullptr, nullptr, nullptr, path);
  return written != 0;
}

}  // namespace platform
