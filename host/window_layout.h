// How the client window lays out its text in rows, apart from drawing it: kept here, away from
// the window itself, so that it is tested on every system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// `text` in rows of at most `columns` characters, each row after the first led by `indent`.
// A row ends at its last blank, which it drops, where there is one after the text's own
// leading blanks; a word longer than a row is cut. No other character is dropped or added.
std::vector<std::string> wrapped(std::string_view text, std::size_t columns,
                                 std::string_view indent);

// The tops of the rows `row_height` high from `top` down to `bottom`, leaving out any row that
// would reach into the band from `band_top` to `band_bottom`.
std::vector<int> row_tops(int top, int bottom, int band_top, int band_bottom, int row_height);
