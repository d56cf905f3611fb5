// How a stored "AutoActivate" text converts to the integer that decides the setting.
#include <gtest/gtest.h>

#include "settings.h"

namespace {

struct Case {
  const char* text;
  std::optional<std::int32_t> value;
};

const Case CASES[] = {
    // Decimal.
    {"1", 1},
    {"2", 2},
    {"5", 5},
    {"0", 0},
    {"-1", -1},
    {"-0", 0},
    {"+7", 7},
    {" +7", 7},
    {"\t 12", 12},
    {"007", 7},
    {"2147483647", 2147483647},
    {"-2147483648", INT32_MIN},
    {"2147483648", std::nullopt},
    {"-2147483649", std::nullopt},
    {"99999999999999999999", std::nullopt},
    // Hexadecimal, every prefix, either case, all 32 bits.
    {"0x1", 1},
    {"0x10", 16},
    {"0X1f", 31},
    {"$FF", 255},
    {"$ff", 255},
    {"x7", 7},
    {"XaB", 171},
    {"0xFFFFFFFF", -1},
    {"0x80000000", INT32_MIN},
    {"0x0000000000000001", 1},
    {"-$1", -1},
    {"+0x2", 2},
    {" -x10", -16},
    {"0x100000000", std::nullopt},
    {"0x", std::nullopt},
    {"$", std::nullopt},
    {"x", std::nullopt},
    {"$-1", std::nullopt},
    {"0xG", std::nullopt},
    // Anything else fails, and so reads as false.
    {"", std::nullopt},
    {" ", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"1a", std::nullopt},
    {"1 ", std::nullopt},
    {"1 ; note", std::nullopt},
    {"1.0", std::nullopt},
    {"true", std::nullopt},
    {"yes", std::nullopt},
    {"on", std::nullopt},
    {"--1", std::nullopt},
    {"+-1", std::nullopt},
    {"- 1", std::nullopt},
    {"0b1", std::nullopt},
    {"#1", std::nullopt},
    {"\xEF\xBC\x91", std::nullopt},  // a full-width digit one
};

TEST(SettingValueTest, ConvertsLikeTheSettingsFileReader) {
  for (const Case& c : CASES) {
    EXPECT_EQ(parse_setting_integer(c.text), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
