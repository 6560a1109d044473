/*
 * Pins down how a FlagSet reads a command line: which arguments become option values, which are
 * left as positionals, and what text is given for mistakes and for usage. Options have to be
 * declared before Parse is called, and values are then read back by name. Each case parses with a
 * newly built sample set, because a set keeps what it has read. Parsing ends in one of three
 * outcomes: parsed, failed with a diagnostic, or help requested.
 */
#include "cli/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarc {
namespace {

using Args = std::vector<std::string>;

// Covers all four kinds of option. The order of declaration is not alphabetical, so the usage test
// can show that the listing is sorted, and "level" has a default other than zero, so a value left
// alone can be told from one set to 0.
FlagSet Sample() {
  FlagSet set("sample");
  set.AddText("name", "A name.");
  set.AddWholeNumber("level", 3, "A level.");
  set.AddWholeNumber("count", 0, "A count.");
  set.AddSwitch("fast", "Go fast.");
  set.AddTextList("skip", "Leave out (repeatable).");
  return set;
}

TEST(FlagSetTest, ReadsValuesAndStopsAtTheFirstPositional) {
  // A value written with "=" is split off at the first one, so "--name=a=b" gives "a=b". Whole
  // numbers accept a hexadecimal prefix: "0x10" reads as 16. One dash and two mean the same.
  struct Case {
    Args args;
    std::string name;
    int64_t level;
    bool fast;
    Args positional;
  } cases[] = {
      {{}, "", 3, false, {}},
      {{"-name", "a", "--level", "7", "x", "y"}, "a", 7, false, {"x", "y"}},
      {{"--name=a=b", "-level=0x10", "z"}, "a=b", 16, false, {"z"}},
      {{"--name=", "z"}, "", 3, false, {"z"}},
      // The next argument is the value whatever it looks like.
      {{"--name", "--fast", "z"}, "--fast", 3, false, {"z"}},
      {{"--name", "-", "z"}, "-", 3, false, {"z"}},
      // A repeated option keeps its last value.
      {{"-name", "a", "-name", "b", "-level", "1", "-level", "2"}, "b", 2, false, {}},
      // The switch never takes the next argument.
      {{"-fast", "false", "z"}, "", 3, true, {"false", "z"}},
      {{"-fast=false"}, "", 3, false, {}},
      {{"-fast", "--fast=F", "-fast=1"}, "", 3, true, {}},
      // Parsing stops at a non-option, a lone "-" or after "--" (which is dropped).
      {{"x", "-fast"}, "", 3, false, {"x", "-fast"}},
      {{"-", "-fast"}, "", 3, false, {"-", "-fast"}},
      {{"-fast", "--", "-name", "a"}, "", 3, true, {"-name", "a"}},
      {{"--", "--"}, "", 3, false, {"--"}},
      {{"", "-fast"}, "", 3, false, {"", "-fast"}},
  };
  for (const auto& c : cases) {
    FlagSet set = Sample();
    FlagSet::ParseResult result = set.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    // Stops the test here on failure, as the values read below mean nothing unless parsing
    // succeeded.
    ASSERT_EQ(result.outcome, FlagSet::Outcome::kParsed) << label << ": " << result.diagnostic;
    EXPECT_EQ(set.Text("name"), c.name) << label;
    EXPECT_EQ(set.WholeNumber("level"), c.level) << label;
    EXPECT_EQ(set.Switch("fast"), c.fast) << label;
    EXPECT_EQ(set.Positional(), c.positional) << label;
  }
}

// A text list keeps every value in order, in both spellings, and stays empty when not given.
TEST(FlagSetTest, TextListKeepsEveryValue) {
  // An empty value is kept as an entry of its own, and "--skip" takes "-fast" as its value instead
  // of setting the switch. In the last row the option comes after a positional, so it is not read
  // as an option at all.
  struct Case {
    Args args;
    Args skip;
    Args positional;
  } cases[] = {
      {{"x"}, {}, {"x"}},
      {{"-skip", "*.o", "--skip=b", "-name", "n", "-skip", "", "--skip", "-fast", "x"},
       {"*.o", "b", "", "-fast"},
       {"x"}},
      {{"x", "-skip", "a"}, {}, {"x", "-skip", "a"}},
  };
  for (const auto& c : cases) {
    FlagSet set = Sample();
    FlagSet::ParseResult result = set.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(result.outcome, FlagSet::Outcome::kParsed) << label << ": " << result.diagnostic;
    EXPECT_EQ(set.TextList("skip"), c.skip) << label;
    // An option counts as given only if parsing reached it, which here is the same as having a
    // non-empty list.
    EXPECT_EQ(set.Given("skip"), !c.skip.empty()) << label;
    EXPECT_EQ(set.Positional(), c.positional) << label;
  }
}

// Messages show the name with a single dash however it was typed, and quote bad values with
// escapes. The number 9223372036854775808 is 2^63, one more than an int64_t can hold, so it is out
// of range and not a parse error.
TEST(FlagSetTest, Diagnostics) {
  struct Case { Args args; std::string want; } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Name", "a"}, "flag provided but not defined: -Name"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-fast", "--level"}, "flag needs an argument: -level"},
      {{"-skip", "a", "-skip"}, "flag needs an argument: -skip"},
      {{"-level", "abc"}, "invalid value \"abc\" for flag -level: parse error"},
      {{"-level="}, "invalid value \"\" for flag -level: parse error"},
      {{"-level", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -level: value out of range"},
      {{"-level", "a\tb\"c"}, "invalid value \"a\\tb\\\"c\" for flag -level: parse error"},
      {{"-fast=yes"}, "invalid boolean value \"yes\" for -fast: parse error"},
      {{"-fast="}, "invalid boolean value \"\" for -fast: parse error"},
      {{"---fast"}, "bad flag syntax: ---fast"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      // The first fault ends parsing; later arguments are not looked at.
      {{"-nope", "-level", "abc"}, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    FlagSet set = Sample();
    FlagSet::ParseResult result = set.Parse(c.args);
    EXPECT_EQ(result.outcome, FlagSet::Outcome::kFailed) << c.want;
    EXPECT_EQ(result.diagnostic, c.want);
  }
}

// Help works although the sample declares no such option, and "-help=x" counts too. In the last
// list "-h" is met before "-nope", so the unknown option is not reported.
TEST(FlagSetTest, HelpWhereAnOptionIsExpected) {
  for (Args args :
       {Args{"-h"}, Args{"--h"}, Args{"-help"}, Args{"--help"}, Args{"-help=x"}, Args{"-fast", "-h", "-nope"}}) {
    FlagSet set = Sample();
    EXPECT_EQ(set.Parse(args).outcome, FlagSet::Outcome::kHelpRequested) << ::testing::PrintToString(args);
  }
  FlagSet set = Sample();
  // After the first positional "-h" is an ordinary argument and asks for nothing.
  EXPECT_EQ(set.Parse({"x", "-h"}).outcome, FlagSet::Outcome::kParsed);
  EXPECT_EQ(set.Positional(), (Args{"x", "-h"}));
}

TEST(FlagSetTest, UsageListsOptionsByName) {
  FlagSet set = Sample();
  // A one-letter switch has its description on the same line, after a tab, where longer names put
  // it on the next. The text also shows that a default of 0, as for "count", is left out while 3
  // is printed.
  set.AddSwitch("x", "Short one.");
  EXPECT_EQ(set.Usage(),
            "Usage of sample:\n"
            "  -count int\n"
            "    \tA count.\n"
            "  -fast\n"
            "    \tGo fast.\n"
            "  -level int\n"
            "    \tA level. (default 3)\n"
            "  -name string\n"
            "    \tA name.\n"
            "  -skip value\n"
            "    \tLeave out (repeatable).\n"
            "  -x\tShort one.\n");
}

}  // namespace
}  // namespace qarc
