#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace qarc {
namespace {

TEST(QuoteTextTest, EscapesWhatATerminalWouldHide) {
  struct Case { std::string in; std::string want; } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},  // é € 😀
      {"\xff", R"("\xff")"},                      // never valid in UTF-8
      {"\xc3", R"("\xc3")"},                      // truncated sequence
      {"\xc3(", R"("\xc3(")"},                    // bad continuation: one byte escaped, the rest read anew
      {"\xc0\xaf", R"("\xc0\xaf")"},              // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xc2\x85", R"("\u0085")"},                // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},            // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},            // byte-order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},    // private use, plane 15
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.want;
}

// Printable names as they are (quotes and backslashes too); anything QuoteText would escape, quoted whole.
TEST(QuoteTest, PrintableOrQuoted) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"docs/readme.txt", "docs/readme.txt"},
      {"a \"b\" \\c", "a \"b\" \\c"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
      {"a\nb", R"("a\nb")"},
      {"x\x1b[2J", R"("x\x1b[2J")"},
      {"latin\xe9", R"("latin\xe9")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableOrQuoted(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace qarc
