#include "reader/selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarc {
namespace {

using Paths = std::vector<std::string>;

TEST(SelectionTest, PathsSelectThemselvesAndWhatLiesBelow) {
  const Paths entries = {"docs/a.txt", "docs/sub/b.txt", "docs2/c.txt", "docs.txt", "top.txt", "./docs//d.txt"};
  struct Case {
    Paths named;
    Paths selected;
    Paths unmatched;
  } cases[] = {
      {{}, entries, {}},
      {{"docs/a.txt"}, {"docs/a.txt"}, {}},
      {{"docs"}, {"docs/a.txt", "docs/sub/b.txt", "./docs//d.txt"}, {}},
      {{"docs/"}, {"docs/a.txt", "docs/sub/b.txt", "./docs//d.txt"}, {}},
      {{"./docs//sub/"}, {"docs/sub/b.txt"}, {}},
      {{"docs/sub/../a.txt"}, {"docs/a.txt"}, {}},
      {{"docs2"}, {"docs2/c.txt"}, {}},
      {{"docs.txt"}, {"docs.txt"}, {}},
      {{"docs/a.txt/"}, {"docs/a.txt"}, {}},
      {{"."}, entries, {}},
      // Element prefixes only; the first unmatched path does not hide the second.
      {{"doc", "docs/a", "top.txt", "docs/x"}, {"top.txt"}, {"doc", "docs/a", "docs/x"}},
      // A path outside the destination never matches a safe entry.
      {{"../docs", "/docs", "docs/../../docs"}, {}, {"../docs", "/docs", "docs/../../docs"}},
      // Every path that selects an entry counts as matched, also when an earlier one selected it already.
      {{"docs", "docs/sub", "docs/sub/b.txt"}, {"docs/a.txt", "docs/sub/b.txt", "./docs//d.txt"}, {}},
      {{"b.qarc"}, {}, {"b.qarc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.named));
    Selection selection(c.named);
    Paths selected;
    for (const std::string& entry : entries)
      if (selection.Selects(entry)) selected.push_back(entry);
    EXPECT_EQ(selected, c.selected);
    EXPECT_EQ(selection.Unmatched(), c.unmatched);
  }
}

}  // namespace
}  // namespace qarc
