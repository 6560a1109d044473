#include "reader/selection.h"

#include "base/fs.h"
#include "base/path.h"
#include "reader/dest_path.h"

namespace qarc {
namespace {

// The form paths are compared in: where the entry lands below the destination, or, for a path that would not land
// anywhere (absolute, leading out, the destination itself), its cleaned text.
std::string comparable(std::string_view path) {
  auto relative = destinationRelative(path);
  return fs::NameKey(relative ? *relative : fs::Clean(path));  // on Windows whatever the letter case
}

// `entry` is `selected` or lies below it; both are cleaned, so a prefix ending at a "/" is a whole element.
bool within(const std::string& entry, const std::string& selected) {
  if (selected == ".") return true;
  if (!entry.starts_with(selected)) return false;
  return entry.size() == selected.size() || entry[selected.size()] == '/' || selected.ends_with('/');
}

}  // namespace

Selection::Selection(const std::vector<std::string>& paths) {
  named_.reserve(paths.size());
  for (const std::string& path : paths) named_.push_back({path, comparable(path), false});
}

bool Selection::Selects(std::string_view entryPath) {
  if (named_.empty()) return true;
  const std::string entry = comparable(entryPath);
  bool selected = false;
  for (Named& named : named_) {
    if (!within(entry, named.cleaned)) continue;
    named.matched = true;
    selected = true;
  }
  return selected;
}

std::vector<std::string> Selection::Unmatched() const {
  std::vector<std::string> unmatched;
  for (const Named& named : named_)
    if (!named.matched) unmatched.push_back(named.given);
  return unmatched;
}

}  // namespace qarc
