// Internal to ini_text.cpp and the tests' listing of names (ini_text_listing.cpp): how
// the bytes of a file split into lines and what each line is, as ini_text.h describes.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace ini_text::internal {

inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// kernel32 also takes ^Z (an old end-of-file mark) for a blank.
inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a';
}

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

inline std::string_view trim_left(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size() && is_blank(s[begin])) ++begin;
  return s.substr(begin);
}

inline std::string_view trim_right(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0 && is_blank(s[end - 1])) --end;
  return s.substr(0, end);
}

inline std::string_view trim(std::string_view s) {
  return trim_right(trim_left(s));
}

// What kernel32 receives of a std::string: the bytes up to the first NUL.
inline std::string_view up_to_nul(std::string_view s) {
  return s.substr(0, s.find('\0'));
}

inline std::string_view query_name(std::string_view name) {
  return trim(up_to_nul(name));
}

inline std::string_view skip_byte_order_mark(std::string_view bytes) {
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
    if (next_lf_ < pos_) next_lf_ = find(pos_, '\n');
    if (next_cr_ < pos_) next_cr_ = find(pos_, '\r');
    const std::size_t end = next_lf_ < next_cr_ ? next_lf_ : next_cr_;
    line.content = text_.substr(pos_, end - pos_);
    line.has_break = end < text_.size();
    pos_ = end;
    if (line.has_break) {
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

inline ParsedLine parse(std::string_view content) {
  const std::string_view text = trim(content);
  if (text.empty()) return {LineKind::blank, {}, {}};
  if (text.front() == ';') return {LineKind::comment, {}, {}};
  if (text.front() == '[') {
    const std::size_t close = text.rfind(']');
    if (close != std::string_view::npos) {
      return {LineKind::section, trim(text.substr(1, close - 1)), {}};
    }
  }
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return {LineKind::other, {}, {}};
  return {LineKind::key, trim_right(text.substr(0, equals)), trim_left(text.substr(equals + 1))};
}

// The next line, skipping those that cannot matter outside the wanted section.
inline bool next_line(LineReader& lines, bool in_section, Line& line) {
  return (in_section || lines.skip_to_bracket_line()) && lines.next(line);
}

// The name compared and listed: kernel32 trims before it meets the NUL, so blanks before a NUL
// stay.
inline std::string_view name_of(const ParsedLine& parsed) {
  return up_to_nul(parsed.name);
}

}  // namespace ini_text::internal
