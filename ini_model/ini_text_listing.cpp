/*
 * Lists names by the same line rules that find_value uses, through the LineReader and parse of
 * ini_lines.h.
 */
#include "ini_text_listing.h"

#include "ini_lines.h"

namespace ini_text {

using namespace internal;

std::vector<std::string> section_names(std::string_view file_bytes) {
  std::vector<std::string> names;
  LineReader lines(skip_byte_order_mark(file_bytes));
  // Passing false means only bracket lines are ever parsed.
  for (Line line; next_line(lines, false, line);) {
    const ParsedLine parsed = parse(line.content);
    // A header whose name is empty, or becomes empty once cut at a NUL, is left out.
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
  // An empty section name lists the keys before the first header.
  bool in_section = wanted_section.empty();
  for (Line line; next_line(lines, in_section, line);) {
    const ParsedLine parsed = parse(line.content);
    if (parsed.kind == LineKind::section) {
      if (in_section) break;
      in_section = names_equal(name_of(parsed), wanted_section);
    } else if (parsed.kind == LineKind::key) {
      // Duplicates and keys with an empty name are listed as well.
      names.emplace_back(name_of(parsed));
    }
  }
  return names;
}

}  // namespace ini_text
