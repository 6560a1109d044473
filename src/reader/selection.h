// The entries an extraction restores when the user names some: each named path selects the entry with that path
// and every entry below it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qarc {

// Paths are compared on their cleaned elements, as the destination is formed: "docs", "docs/" and "./docs" are the
// same, and "docs" selects "docs" and "docs/a" but not "docs2/a". A named path that cleans to "." selects every
// entry. With no paths named, every entry is selected.
class Selection {
 public:
  explicit Selection(const std::vector<std::string>& paths);

  // Whether the entry stored under `entryPath` is restored; every named path that selects it counts as matched.
  bool Selects(std::string_view entryPath);

  // The named paths, as given and in that order, that have selected nothing so far.
  std::vector<std::string> Unmatched() const;

 private:
  struct Named {
    std::string given;
    std::string cleaned;
    bool matched = false;
  };
  std::vector<Named> named_;
};

}  // namespace qarc
