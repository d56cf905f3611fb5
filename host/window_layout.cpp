/*
 * wrapped() breaks text into rows of at most `columns` bytes, cutting at a blank where one fits
 * and starting every row after the first with `indent`. row_tops() stacks rows of one height from
 * top down to bottom, jumping past any band they would overlap.
 */
#include "window_layout.h"

#include <algorithm>

std::vector<std::string> wrapped(std::string_view text, std::size_t columns,
                                 std::string_view indent) {
  std::vector<std::string> rows;
  std::string_view lead;
  for (;;) {
    // At least a character a row, however narrow, so that every row takes some of the text.
    const std::size_t room = columns > lead.size() ? columns - lead.size() : 1;
    if (text.size() <= room) {
      rows.push_back(std::string(lead) + std::string(text));
      return rows;
    }
    const std::size_t first_word = std::min(text.find_first_not_of(' '), room);
    const std::size_t blank = text.rfind(' ', room);
    // A blank before the first word is passed over, so leading blanks give no empty row; for "ab
    // cd" in 3 columns the cut at the blank gives "ab", then "cd".
    const bool at_blank = blank != std::string_view::npos && blank > first_word;
    const std::size_t cut = at_blank ? blank : room;
    rows.push_back(std::string(lead) + std::string(text.substr(0, cut)));
    text.remove_prefix(at_blank ? cut + 1 : cut);
    lead = indent;
  }
}

std::vector<int> row_tops(int top, int bottom, int band_top, int band_bottom, int row_height) {
  std::vector<int> tops;
  if (row_height <= 0) return tops;
  for (int y = top; y + row_height <= bottom;) {
    if (y < band_bottom && y + row_height > band_top) {
      y = band_bottom;
      continue;
    }
    tops.push_back(y);
    y += row_height;
  }
  return tops;
}
