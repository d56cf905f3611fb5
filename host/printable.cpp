#include "printable.h"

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
