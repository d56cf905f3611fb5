// The names in the bytes of a settings file as kernel32 lists them (GetPrivateProfileStringA
// with a null section or key), read as ini_text reads them. Only the tests list names, to see
// every key of a file as a reader does, so the module does not carry this.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ini_text {

// The names of all sections in file order, repeats included; "[]" has no name and is left out.
std::vector<std::string> section_names(std::string_view file_bytes);

// The names of the keys of the first matching section in file order, repeats included.
std::vector<std::string> key_names(std::string_view file_bytes, std::string_view section);

}  // namespace ini_text
