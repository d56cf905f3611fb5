// Access to one key of a private-profile (INI) settings file. One implementation
// per platform: kernel32's private-profile functions on Windows, the project's own
// reader and writer elsewhere.
#pragma once

#include <string>

namespace platform {

// Returns the text of `key` in `section` of the file at `path`, or `fallback` when
// the file, the section or the key is missing. Section and key names compare
// without regard to case. Never creates or changes the file.
std::string ini_read(const std::string& path, const std::string& section, const std::string& key,
                     const std::string& fallback);

// Sets `key` in `section` to `value`, creating the file, the section and the key
// as needed and keeping every other line of the file; the change is on disk when
// this returns. Returns false when the file could not be written, in which case
// the file is left as it was.
bool ini_write(const std::string& path, const std::string& section, const std::string& key,
               const std::string& value);

}  // namespace platform
