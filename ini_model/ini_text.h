// Reading and editing the bytes of a private-profile (INI) file in memory, the way
// kernel32's GetPrivateProfileStringA and WritePrivateProfileStringA see them: Wine's, which the
// tests hold this against (docs/ini-layer.md says where Windows' differs). No I/O.
//
// How the bytes read:
// - Lines end with CRLF, LF or CR. A UTF-8 byte-order mark at the very start is skipped, as
//   Wine does; Windows takes it for three characters of the first line.
// - Blanks (space, tab, VT, FF and ^Z) around a line, a name, "=" and a value do not count.
// - "[name]" starts a section; the name runs to the last "]" of the line. A line starting with
//   "[" but without "]" is not a section header.
// - "name=value" is a key; the name ends at the first "=". A line without "=" is not a key, nor
//   is a line starting with ";" (a comment).
// - Keys before the first section header form the nameless section "", which is never listed
//   and which no real section name reaches.
// - Section and key names compare without regard to ASCII case.
// - Only the first section with the asked name counts, and in it the first key with the asked
//   name, even when its value is empty.
// - A NUL byte ends a name or a value (after the blanks around it were trimmed, as kernel32
//   does). Then a value wrapped in a matching pair of double or single quotes loses them. There
//   are no inline comments: "1 ; note" is the whole value.
//
// Names and values passed in are cut at their first NUL and trimmed of blanks, as kernel32
// would see and treat them; a written value keeps its trailing blanks. They must not contain
// line breaks, and a key must neither contain "=" nor start with ";" or "[", or the written
// line reads back differently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ini_text {

// The value of `key` in `section`, or nullopt when the section or the key is missing.
std::optional<std::string> find_value(std::string_view file_bytes, std::string_view section,
                                      std::string_view key);

// The file bytes after setting `key` in `section` to `value`. The value of the key that
// find_value would read is replaced in place; a missing key goes on a new line after the last
// non-blank line of the first matching section; a missing section goes at the end of the file
// (a key of the nameless section goes before the first section header).
// Every other byte stays as it was. New lines end like the first line of the file, or with
// CRLF when it has no line break.
std::string with_value(std::string_view file_bytes, std::string_view section, std::string_view key,
                       std::string_view value);

}  // namespace ini_text
