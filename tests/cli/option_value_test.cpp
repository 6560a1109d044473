/*
 * Checks how option text turns into a value, for whole numbers and for switches. The tests call
 * the parsers directly on tables of spellings, and no state passes between cases. Refusals are
 * compared by exact message, which separates malformed text from a number outside int64_t, and by
 * the Usage kind.
 */
#include "cli/option_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qarc {
namespace {

TEST(WholeNumberTest, Accepted) {
  // A bare leading 0 means octal, so 010 is 8. One underscore may stand between digits or right
  // after a prefix: 0x_1F is 16 + 15 = 31. The magnitude 9223372036854775808 fits only with a
  // minus sign.
  struct Case { const char* text; int64_t want; } cases[] = {
      {"0", 0},         {"3", 3},         {"+7", 7},          {"-1", -1},        {"-0", 0},
      {"0x10", 16},     {"0X1f", 31},     {"-0x10", -16},     {"010", 8},        {"0o17", 15},
      {"0O17", 15},     {"0b101", 5},     {"0B11", 3},        {"0x_1F", 31},     {"0_7", 7},
      {"0b1_0", 2},     {"1_000", 1000},  {"-1_2_3", -123},   {"00", 0},         {"0o_7", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max()},
      {"-0x8000000000000000", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = ParseWholeNumber(c.text);
    // The message is streamed only on failure, so error() is read only when there is one.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(WholeNumberTest, Refused) {
  // 08 is malformed because its leading 0 selects octal, which has no digit 8.
  struct Case { const char* text; std::string_view want; } cases[] = {
      {"", kParseError},        {"abc", kParseError},     {"+", kParseError},       {"-", kParseError},
      {"1.5", kParseError},     {" 1", kParseError},      {"1 ", kParseError},      {"08", kParseError},
      {"0x", kParseError},      {"0b", kParseError},      {"0b2", kParseError},     {"0xg", kParseError},
      {"--1", kParseError},     {"+-1", kParseError},     {"_1", kParseError},      {"1_", kParseError},
      {"1__0", kParseError},    {"0x__1", kParseError},   {"0x1_", kParseError},    {"0x_", kParseError},
      {"1e3", kParseError},     {"12a", kParseError},
      {"9223372036854775808", kOutOfRange},
      {"-9223372036854775809", kOutOfRange},
      {"18446744073709551616", kOutOfRange},
      {"0x10000000000000000", kOutOfRange},
      // Read left to right: an overflow met before a bad character is reported as such.
      {"99999999999999999999x", kOutOfRange},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = ParseWholeNumber(c.text);
    // Stops the test on an accepted value, since the checks below need an error to read.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
    EXPECT_EQ(got.error().kind(), ErrorKind::Usage) << c.text;
  }
}

TEST(SwitchTest, AcceptsOnlyTheTwelveSpellings) {
  for (const char* on : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseSwitch(on), true) << on;
  for (const char* off : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(ParseSwitch(off), false) << off;
  // Case is matched per whole word, so tRUE fails; blanks aren't trimmed, and empty text is an
  // error, not false.
  for (const char* bad : {"", "yes", "tRUE", "2", "on", " true"}) {
    Result<bool> got = ParseSwitch(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(), kParseError);
    EXPECT_EQ(got.error().kind(), ErrorKind::Usage);
  }
}

}  // namespace
}  // namespace qarc
