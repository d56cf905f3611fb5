/*
 * Implements find_value and with_value on top of the LineReader and parse of ini_lines.h. Both
 * skip a byte-order mark, then go from one bracket line to the next until they are inside the
 * wanted section, and stop at the section header after it. with_value never rebuilds the file:
 * every view it gets points into file_bytes, so offset_in turns a view into a position, and
 * spliced erases or inserts bytes there, leaving all other bytes as they were.
 */
#include "ini_text.h"

#include <cstddef>
#include <initializer_list>

#include "ini_lines.h"

namespace ini_text {

using namespace internal;

namespace {

// Cuts at a NUL first, then strips quotes only when both ends match: "\"abc\"" gives abc, while
// "'x\"" and a lone "\"" stay as they are.
std::string read_value(std::string_view raw) {
  std::string_view value = up_to_nul(raw);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

std::string_view line_break_of(std::string_view text) {
  // Only the first break decides: "a\rb" gives CR, "a\r\nb" gives CRLF, and text without a break
  // gives CRLF.
  const std::size_t at = text.find_first_of("\r\n");
  if (at == std::string_view::npos) return "\r\n";
  if (text[at] == '\n') return "\n";
  return text.substr(at + 1, 1) == "\n" ? "\r\n" : "\r";
}

std::size_t offset_in(std::string_view outer, std::string_view inner) {
  // Holds only when `inner` is a view into `outer`.
  return static_cast<std::size_t>(inner.data() - outer.data());
}

std::string spliced(std::string_view bytes, std::size_t at, std::size_t erase,
                    std::initializer_list<std::string_view> inserts) {
  // The exact result size is reserved, so appending never reallocates.
  std::size_t size = bytes.size() - erase;
  for (std::string_view piece : inserts) size += piece.size();
  std::string result;
  result.reserve(size);
  result.append(bytes.substr(0, at));
  for (std::string_view piece : inserts) result.append(piece);
  result.append(bytes.substr(at + erase));
  return result;
}

}  // namespace

std::optional<std::string> find_value(std::string_view file_bytes, std::string_view section,
                                      std::string_view key) {
  const std::string_view wanted_section = query_name(section);
  const std::string_view wanted_key = query_name(key);
  LineReader lines(skip_byte_order_mark(file_bytes));
  // An empty section name means the nameless section, which is already in effect at the first
  // line.
  bool in_section = wanted_section.empty();
  for (Line line; next_line(lines, in_section, line);) {
    const ParsedLine parsed = parse(line.content);
    if (parsed.kind == LineKind::section) {
      // A header after the matching section ends the search, so later sections of the same name
      // are never read.
      if (in_section) return std::nullopt;
      in_section = names_equal(name_of(parsed), wanted_section);
    } else if (parsed.kind == LineKind::key && names_equal(name_of(parsed), wanted_key)) {
      // The first matching key wins, even when its value is empty.
      return read_value(parsed.value);
    }
  }
  return std::nullopt;
}

std::string with_value(std::string_view file_bytes, std::string_view section, std::string_view key,
                       std::string_view value) {
  const std::string_view wanted_section = query_name(section);
  const std::string_view wanted_key = query_name(key);
  // Only leading blanks are dropped, so a written value keeps its trailing blanks.
  const std::string_view new_value = trim_left(up_to_nul(value));
  const std::string_view text = skip_byte_order_mark(file_bytes);
  const std::string_view line_break = line_break_of(text);

  LineReader lines(text);
  bool in_section = wanted_section.empty();
  Line last_filled;              // last non-blank line of the matching section
  // With no filled line, the insert goes at offset 0 of the text with no break before it.
  last_filled.has_break = true;  // the nameless section starts at the top
  for (Line line; next_line(lines, in_section, line);) {
    const ParsedLine parsed = parse(line.content);
    if (parsed.kind == LineKind::section) {
      if (in_section) break;
      in_section = names_equal(name_of(parsed), wanted_section);
    } else if (parsed.kind == LineKind::key && names_equal(name_of(parsed), wanted_key)) {
      // The whole raw value is replaced, quotes and anything after a NUL included; the name, the
      // "=" and the line break stay.
      return spliced(file_bytes, offset_in(file_bytes, parsed.value), parsed.value.size(),
                     {new_value});
    }
    // Blank lines do not move the insert point, but comments do, so a new key goes straight after
    // the last non-blank line.
    if (in_section && parsed.kind != LineKind::blank) last_filled = line;
  }

  if (in_section) {
    // last_filled.next counts from the text after the byte-order mark, so the mark's length is
    // added back.
    const std::size_t at = offset_in(file_bytes, text) + last_filled.next;
    const std::string_view break_before = last_filled.has_break ? "" : line_break;
    // A lone CR right before the LF of the next line would join it into one CRLF break.
    const std::string_view break_after =
        line_break == "\r" && file_bytes.substr(at, 1) == "\n" ? "\r\n" : line_break;
    // For "[a]\nx=1" with key y and value 2: the last line has no break, so at 7 this inserts
    // "\n", "y=2" and "\n".
    return spliced(file_bytes, at, 0, {break_before, wanted_key, "=", new_value, break_after});
  }
  // A file whose last line has no break gets one before the new header; an empty file gets none.
  const bool needs_break = !text.empty() && text.back() != '\n' && text.back() != '\r';
  // For an empty file, section s, key k and value v, the result is "[s]\r\nk=v\r\n".
  return spliced(file_bytes, file_bytes.size(), 0,
                 {needs_break ? line_break : "", "[", wanted_section, "]", line_break, wanted_key,
                  "=", new_value, line_break});
}

}  // namespace ini_text
