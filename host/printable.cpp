#include "printable.h"

#include <algorithm>
#include <cstdio>

namespace {

// The length of the UTF-8 sequence that `bytes` starts with, or 0 when it starts with none
// (overlong forms and surrogates are none either).
std::size_t utf8_sequence_length(std::string_view bytes) {
  auto byte_at = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const unsigned char lead = byte_at(0);
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < length || byte_at(1) < second_low || byte_at(1) > second_high) return 0;
  for (std::size_t at = 2; at < length; ++at) {
    if ((byte_at(at) & 0xC0) != 0x80) return 0;
  }
  return length;
}

void append_escaped(std::string& result, std::string_view bytes, bool escape_quotes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte == '\\' || (escape_quotes && byte == '"')) {
      result += '\\';
      result += static_cast<char>(byte);
      ++at;
      continue;
    }
    if (byte >= 0x20 && byte < 0x7F) {
      result += static_cast<char>(byte);
      ++at;
      continue;
    }
    const std::size_t length = byte >= 0x80 ? utf8_sequence_length(bytes.substr(at)) : 0;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
    const bool c1_control =
        length == 2 && byte == 0xC2 && static_cast<unsigned char>(bytes[at + 1]) < 0xA0;
    if (length > 0 && !c1_control) {
      result += bytes.substr(at, length);
      at += length;
      continue;
    }
    for (const std::size_t end = at + (c1_control ? 2 : 1); at < end; ++at) {
      char spelled[8];
      std::snprintf(spelled, sizeof spelled, "\\x%02X", static_cast<unsigned char>(bytes[at]));
      result += spelled;
    }
  }
}

// The columns a terminal gives to escaped text: one a character.
std::size_t columns_of(std::string_view text) {
  std::size_t columns = 0;
  for (const char byte : text) {
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++columns;
  }
  return columns;
}

// The bytes of the character that `bytes` starts with, as escaped() takes it.
std::size_t character_length(std::string_view bytes) {
  return std::max<std::size_t>(1, utf8_sequence_length(bytes));
}

}  // namespace

std::string escaped(std::string_view bytes) {
  std::string result;
  append_escaped(result, bytes, false);
  return result;
}

std::string quoted_text(std::string_view bytes) {
  std::string result = "\"";
  append_escaped(result, bytes, true);
  return result + '"';
}

std::string excerpt(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return escaped(bytes);
  return escaped(bytes.substr(0, limit)) + "...";
}

std::string shortened_path(std::string_view path, std::size_t columns) {
  std::string whole = escaped(path);
  if (columns_of(whole) <= columns) return whole;
  constexpr std::string_view CUT = "...";
  // The file name from the separator before it; cut at its start when it alone is too long.
  const std::size_t separator = path.find_last_of("/\\");
  std::size_t name_at = separator == std::string_view::npos ? 0 : separator;
  std::string name = escaped(path.substr(name_at));
  while (columns_of(name) + CUT.size() > columns && name_at < path.size()) {
    name_at += character_length(path.substr(name_at));
    name = escaped(path.substr(name_at));
  }
  std::string start;
  for (std::size_t end = 0; end < name_at;) {
    end = std::min(name_at, end + character_length(path.substr(end)));
    std::string longer = escaped(path.substr(0, end));
    if (columns_of(longer) + CUT.size() + columns_of(name) > columns) break;
    start = std::move(longer);
  }
  return start + std::string(CUT) + name;
}
