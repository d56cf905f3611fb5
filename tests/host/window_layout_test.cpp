// How the client window breaks its text into rows, and which rows keep clear of the centre's
// band: the window test sees only the default size, where no line needs a second row.
#include "window_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct WrapCase {
  const char* name;
  const char* text;
  std::size_t columns;
  std::vector<std::string> rows;
};

const WrapCase WRAP_CASES[] = {
    {"FitsWhole", "> send m 9", 10, {"> send m 9"}},
    {"EmptyLine", "", 5, {""}},
    {"BreaksAtTheLastBlankThatFits",
     "  f2_speak \"PNX: AutoEnable turned ON\"",
     30,
     {"  f2_speak \"PNX: AutoEnable", "    turned ON\""}},
    {"BlankJustPastTheRowEndsIt", "abcdefgh ijkl", 8, {"abcdefgh", "    ijkl"}},
    {"LeadingBlanksAreNoBreak", "  abcdefgh", 6, {"  abcd", "    ef", "    gh"}},
    {"WordLongerThanARowIsCut", "abcdefghij", 6, {"abcdef", "    gh", "    ij"}},
    {"DropsOnlyTheBlankAtTheBreak", "a  b  c", 6, {"a  b ", "    c"}},
    {"NarrowerThanTheIndentACharacterARow", "abcd", 2, {"ab", "    c", "    d"}},
};

// A row as the test listing names it, rather than as bytes.
void PrintTo(const WrapCase& row, std::ostream* out) {
  *out << row.name;
}

class WrapTest : public testing::TestWithParam<WrapCase> {};

TEST_P(WrapTest, RowsAsExpected) {
  const WrapCase& c = GetParam();
  EXPECT_EQ(wrapped(c.text, c.columns, "    "), c.rows);
}

INSTANTIATE_TEST_SUITE_P(Rows, WrapTest, testing::ValuesIn(WRAP_CASES),
                         [](const testing::TestParamInfo<WrapCase>& row) {
                           return std::string(row.param.name);
                         });

// Whatever the width, no row is wider than asked, and the rows
// hold the text's characters in order, less only the blanks at the breaks.
TEST(WrapWidthsTest, EveryWidthKeepsTheText) {
  const std::string text =
      "  f2_speak \"PNX: Attempts to disable mouse-based movement for those who try to "
      "click on random passersby.\"";
  for (std::size_t columns = 1; columns <= text.size() + 1; ++columns) {
    SCOPED_TRACE("columns " + std::to_string(columns));
    const std::vector<std::string> rows = wrapped(text, columns, "  ");
    std::string rejoined = rows.front();
    for (std::size_t at = 0; at < rows.size(); ++at) {
      // Where the indent fills a row, a row holds the indent and one character.
      EXPECT_LE(rows[at].size(), std::max<std::size_t>(columns, 3)) << rows[at];
      if (at == 0) continue;
      ASSERT_EQ(rows[at].substr(0, 2), "  ");
      const std::string rest = rows[at].substr(2);
      // A break either dropped one blank or cut a word.
      const std::string joined_blank = rejoined + " " + rest;
      rejoined =
          text.compare(0, joined_blank.size(), joined_blank) == 0 ? joined_blank : rejoined + rest;
    }
    EXPECT_EQ(rejoined, text);
  }
}

TEST(RowTopsTest, SkipsTheBandAndStopsAtTheBottom) {
  // Rows 10 high from 0 to 100, the band from 35 to 52.
  EXPECT_EQ(row_tops(0, 100, 35, 52, 10), (std::vector<int>{0, 10, 20, 52, 62, 72, 82}));
  // A row may end where the band begins, and one beginning where it ends is clear of it.
  EXPECT_EQ(row_tops(0, 40, 20, 30, 10), (std::vector<int>{0, 10, 30}));
  // No room, or no height: no rows.
  EXPECT_TRUE(row_tops(0, 9, 50, 60, 10).empty());
  EXPECT_TRUE(row_tops(0, 100, 50, 60, 0).empty());
}

}  // namespace
