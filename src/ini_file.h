// Access to one key of a private-profile (INI) settings file, one of the two things the module
// asks of the operating system (namespace platform; the other is memory.h). On Windows
// kernel32's private-profile functions (ini_file_kernel32.cpp); on Linux the project's own
// reader and writer (linux/ini_file_in_place.cpp). Neither throws.
#pragma once

#include <cstddef>

#include "heap_text.h"

namespace platform {

// The text of `key` in `section` of the file at `path`. A null text when the value is longer
// than `max_length` characters, when memory is short, or when the file, the section or the
// key is missing (where kernel32 cannot tell that apart, an empty text). Section and key
// names compare without regard to case. Never creates or changes the file.
HeapText ini_read(const char* path, const char* section, const char* key,
                  std::size_t max_length) noexcept;

// Sets `key` in `section` to `value`, creating the file, the section and the key as needed
// and keeping every other line of the file; the change is on disk when this returns. Returns
// false when the file could not be written. Both write the file in place, so a crash in the
// middle can leave it part old, part new. The Linux layer leaves a file that already holds the
// value alone (a success, read-only or not), refuses to write through a symbolic link, and
// leaves a file it failed to write byte for byte as it was, unless putting the old bytes back
// failed too (a disk error); kernel32 promises none of these.
bool ini_write(const char* path, const char* section, const char* key, const char* value) noexcept;

}  // namespace platform
