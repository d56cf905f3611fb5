/*
 * Parses INI text held in memory: it looks up one key's value, builds the file's bytes with one
 * key set, and lists section or key names. Each public function skips a leading UTF-8 byte order
 * mark, walks the lines with LineReader and classifies each line with parse. Outside the wanted
 * section it reads only lines whose first non-blank byte is "[". Names are trimmed, cut at the
 * first NUL and compared with ASCII case folding. with_value replaces only a value's bytes or
 * inserts new lines, so every other byte comes back unchanged.
 */
#include "platform/ini_text.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace ini_text {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// kernel32 also takes ^Z (an old end-of-file mark) for a blank.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a';
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only A to Z fold, so bytes outside ASCII must match exactly.
bool names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_left(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size() && is_blank(s[begin])) ++begin;
  return s.substr(begin);
}

std::string_view trim_right(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && is_blank(s[end - 1])) --end;
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_right(trim_left(s));
}

// What kernel32 receives of a std::string: the bytes up to the first NUL.
std::string_view up_to_nul(std::string_view s) {
  return s.substr(0, s.find('\0'));
}

// Requested names are cut at the NUL and then trimmed. A requested "Main \0x" becomes "Main",
// while the same bytes in a file header become "Main " through name_of, and the two do not match.
std::string_view query_name(std::string_view name) {
  return trim(up_to_nul(name));
}

std::string_view skip_byte_order_mark(std::string_view bytes) {
  return bytes.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark
             ? bytes.substr(kUtf8ByteOrderMark.size())
             : bytes;
}

struct Line {
  std::string_view content;  // without the line break
  std::size_t next = 0;      // offset of the following line
  bool has_break = false;
};

// Splits text into lines. The positions of the next CR and LF are remembered, so each memchr
// runs once over the bytes it skips instead of once per line.
class LineReader {
 public:
  explicit LineReader(std::string_view text)
      : text_(text), next_lf_(find(0, '\n')), next_cr_(find(0, '\r')) {}

  // Moves to the next line whose first non-blank byte is "[", the only lines that matter
  // outside the wanted section. Most lines of a large file are skipped by one memchr.
  bool skip_to_bracket_line() {
    for (std::size_t from = pos_;;) {
      const std::size_t bracket = find(from, '[');
      if (bracket == text_.size()) break;
      std::size_t start = bracket;
      while (start > pos_ && is_blank(text_[start - 1])) --start;
      // pos_ always sits at a line start. A bracket counts when only blanks lie between it and
      // pos_ or a line break: in "a=1\n  [S]" the bracket at 6 walks back to 4, just after the LF,
      // and pos_ moves there. A "[" in the middle of a line is passed over.
      if (start == pos_ || text_[start - 1] == '\n' || text_[start - 1] == '\r') {
        pos_ = start;
        return true;
      }
      from = bracket + 1;
    }
    pos_ = text_.size();
    return false;
  }

  bool next(Line& line) {
    if (pos_ >= text_.size()) return false;
    // A remembered break is searched for again only once pos_ has passed it. In a file with only
    // LF breaks, next_cr_ stays at the end and CR is never searched for again.
    if (next_lf_ < pos_) next_lf_ = find(pos_, '\n');
    if (next_cr_ < pos_) next_cr_ = find(pos_, '\r');
    const std::size_t end = next_lf_ < next_cr_ ? next_lf_ : next_cr_;
    line.content = text_.substr(pos_, end - pos_);
    line.has_break = end < text_.size();
    pos_ = end;
    if (line.has_break) {
      // CR followed by LF is one break; a lone CR or a lone LF ends a line by itself. substr at
      // end + 1 stays in range because end is below the size.
      pos_ += (text_[end] == '\r' && text_.substr(end + 1, 1) == "\n") ? 2 : 1;
    }
    line.next = pos_;
    return true;
  }

 private:
  std::size_t find(std::size_t from, char c) const {
    if (from >= text_.size()) return text_.size();
    const void* found = std::memchr(text_.data() + from, c, text_.size() - from);
    return found == nullptr
               ? text_.size()
               : static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t next_lf_;
  std::size_t next_cr_;
};

enum class LineKind { blank, comment, section, key, other };

struct ParsedLine {
  LineKind kind = LineKind::other;
  std::string_view name;
  std::string_view value;  // raw: blanks trimmed, nothing else
};

ParsedLine parse(std::string_view content) {
  const std::string_view text = trim(content);
  if (text.empty()) return {LineKind::blank, {}, {}};
  if (text.front() == ';') return {LineKind::comment, {}, {}};
  if (text.front() == '[') {
    // The last "]" closes the name, so "[a]b]" names "a]b". A line starting with "[" but holding
    // no "]" falls through and may be read as a key: "[x=1" has key "[x".
    const std::size_t close = text.rfind(']');
    if (close != std::string_view::npos) {
      return {LineKind::section, trim(text.substr(1, close - 1)), {}};
    }
  }
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return {LineKind::other, {}, {}};
  // The whole line is already trimmed, so the key needs only its right side trimmed and the value
  // only its left: " A = 1 " gives "A" and "1". A line "=x" is a key with an empty name.
  return {LineKind::key, trim_right(text.substr(0, equals)), trim_left(text.substr(equals + 1))};
}

// The next line, skipping those that cannot matter outside the wanted section.
bool next_line(LineReader& lines, bool in_section, Line& line) {
  // Inside the section every line is read, so no key there is skipped; only outside it does the
  // reader jump to bracket lines.
  return (in_section || lines.skip_to_bracket_line()) && lines.next(line);
}

// The name compared and listed: kernel32 trims before it meets the NUL, so blanks before a NUL
// stay.
std::string_view name_of(const ParsedLine& parsed) {
  return up_to_nul(parsed.name);
}

std::string read_value(std::string_view raw) {
  std::string_view value = up_to_nul(raw);
  // One pair of matching quotes, double or single, is removed after the NUL cut: "on" in double
  // quotes reads as on, while a value with only an opening quote keeps it.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

std::string_view line_break_of(std::string_view text) {
  const std::size_t at = text.find_first_of("\r\n");
  // A file with no break at all gets CRLF; otherwise the style of the first break is reused for
  // every inserted line.
  if (at == std::string_view::npos) return "\r\n";
  if (text[at] == '\n') return "\n";
  return text.substr(at + 1, 1) == "\n" ? "\r\n" : "\r";
}

std::size_t offset_in(std::string_view outer, std::string_view inner) {
  return static_cast<std::size_t>(inner.data() - outer.data());
}

std::string spliced(std::string_view bytes, std::size_t at, std::size_t erase,
                    std::initializer_list<std::string_view> inserts) {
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
  bool in_section = wanted_section.empty();
  for (Line line; next_line(lines, in_section, line);) {
    const ParsedLine parsed = parse(line.content);
    if (parsed.kind == LineKind::section) {
      // Any header after the matching section ends the search, so a later section with the same
      // name is never read.
      if (in_section) return std::nullopt;
      in_section = names_equal(name_of(parsed), wanted_section);
    } else if (parsed.kind == LineKind::key && names_equal(name_of(parsed), wanted_key)) {
      return read_value(parsed.value);
    }
  }
  return std::nullopt;
}

std::string with_value(std::string_view file_bytes, std::string_view section, std::string_view key,
                       std::string_view value) {
  const std::string_view wanted_section = query_name(section);
  const std::string_view wanted_key = query_name(key);
  const std::string_view new_value = trim_left(up_to_nul(value));
  const std::string_view text = skip_byte_order_mark(file_bytes);
  const std::string_view line_break = line_break_of(text);

  LineReader lines(text);
  bool in_section = wanted_section.empty();
  Line last_filled;              // last non-blank line of the matching section
  last_filled.has_break = true;  // the nameless section starts at the top
  for (Line line; next_line(lines, in_section, line);) {
    const ParsedLine parsed = parse(line.content);
    if (parsed.kind == LineKind::section) {
      if (in_section) break;
      in_section = names_equal(name_of(parsed), wanted_section);
    } else if (parsed.kind == LineKind::key && names_equal(name_of(parsed), wanted_key)) {
      // Only the value's bytes change, so the key's spelling and the spacing survive: "  auto = 0
      // " set to 1 becomes "  auto = 1 ".
      return spliced(file_bytes, offset_in(file_bytes, parsed.value), parsed.value.size(),
                     {new_value});
    }
    // The header line itself counts. An empty section therefore gets its first key right after the
    // header, and new keys land before any blank lines that close a section.
    if (in_section && parsed.kind != LineKind::blank) last_filled = line;
  }

  if (in_section) {
    // last_filled.next is an offset in text, so the length of a skipped byte order mark is added
    // back. For an empty nameless section, next is 0 and the key goes at the very top.
    const std::size_t at = offset_in(file_bytes, text) + last_filled.next;
    const std::string_view break_before = last_filled.has_break ? "" : line_break;
    // A lone CR right before the LF of the next line would join it into one CRLF break.
    const std::string_view break_after =
        line_break == "\r" && file_bytes.substr(at, 1) == "\n" ? "\r\n" : line_break;
    return spliced(file_bytes, at, 0, {break_before, wanted_key, "=", new_value, break_after});
  }
  // No such section: a new header and key are appended, after a break when the file does not
  // already end in one. Empty bytes give "[S]\r\nK=v\r\n".
  const bool needs_break = !text.empty() && text.back() != '\n' && text.back() != '\r';
  return spliced(file_bytes, file_bytes.size(), 0,
                 {needs_break ? line_break : "", "[", wanted_section, "]", line_break, wanted_key,
                  "=", new_value, line_break});
}

std::vector<std::string> section_names(std::string_view file_bytes) {
  std::vector<std::string> names;
  LineReader lines(skip_byte_order_mark(file_bytes));
  for (Line line; next_line(lines, false, line);) {
    const ParsedLine parsed = parse(line.content);
    // Headers with an empty name are left out, and a name is listed once for each header that
    // carries it.
    if (parsed.kind == LineKind::section && !name_of(parsed).empty()) {
      names.emplace_back(name_of(parsed));
    }
  }
  return names;
}

std::vector<std::string> key_names(std::string_view file_bytes, std::string_view section) {
  const std::string_view wanted_section = query_name(section);
  std::vector<std::string> names;
  LineReader lines(skip_byte_order_mark(file_bytes));
  bool in_section = wanted_section.empty();
  for (Line line; next_line(lines, in_section, line);) {
    const ParsedLine parsed = parse(line.content);
    if (parsed.kind == LineKind::section) {
      // Keys are listed in file order until the next header, including duplicates and empty names.
      if (in_section) break;
      in_section = names_equal(name_of(parsed), wanted_section);
    } else if (parsed.kind == LineKind::key) {
      names.emplace_back(name_of(parsed));
    }
  }
  return names;
}

}  // namespace ini_text
