#include "writer/gather.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "base/fs_meta.h"
#include "base/quote.h"

namespace qarc {
namespace {

// The stored paths listed so far, to find one listed twice: open addressing over the entries' numbers, so the
// table takes 8 bytes or less a path in one block (a node a path, interleaved with the paths themselves, kept
// their memory from being given back after the walk).
class StoredPaths {
 public:
  // The entry listed under `path` before, if any; otherwise `path` is recorded as the next entry's (files.size()).
  std::optional<size_t> FindOrAdd(std::string_view path, const std::vector<FileToProcess>& files) {
    if (2 * (files.size() + 1) > slots_.size()) grow(files);
    const size_t mask = slots_.size() - 1;
    for (size_t at = std::hash<std::string_view>{}(path) & mask;; at = (at + 1) & mask) {
      if (slots_[at] == 0) {
        slots_[at] = uint32_t(files.size() + 1);
        return std::nullopt;
      }
      if (files[slots_[at] - 1].RelativePath() == path) return slots_[at] - 1;
    }
  }

 private:
  void grow(const std::vector<FileToProcess>& files) {
    std::vector<uint32_t> old = std::exchange(slots_, std::vector<uint32_t>(std::max<size_t>(64, 2 * slots_.size())));
    const size_t mask = slots_.size() - 1;
    for (uint32_t entry : old) {
      if (entry == 0) continue;
      size_t at = std::hash<std::string_view>{}(files[entry - 1].RelativePath()) & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = entry;
    }
  }

  std::vector<uint32_t> slots_;  // an entry's number + 1; 0 is free
};

class Gatherer {
 public:
  Gatherer(const OutputFiles& output, std::ostream& out, const std::vector<std::string>& exclude, bool preserve)
      : output_(output), out_(out), exclude_(exclude), preserve_(preserve),
        links_(preserve && fs::KeepsLinksAndOwners()) {}

  // Appends every non-directory entry below `walkPath` (itself included when it is not a directory).
  void walk(const std::string& walkPath, const std::string& baseDir) { visit(walkPath, baseDir, fs::Lstat(walkPath)); }

  // As walk, with the status of `walkPath` read already (by the listing of its directory).
  void visit(const std::string& walkPath, const std::string& baseDir, const Result<fs::FileInfo>& info) {
    if (!exclude_.empty()) {
      auto rel = fs::Rel(baseDir, walkPath);
      if (rel && *rel != "." && excluded(*rel, walkPath)) return;
    }
    if (!info) return unreadable(walkPath, info.error());
    if (isOutput(walkPath, *info)) return;
    if (info->type == fs::FileType::Symlink) {
      // A link is read through when the file is collected: a link to the output is the output.
      if (auto target = fs::Stat(walkPath); target && isOutput(walkPath, *target)) return;
    }
    if (info->type != fs::FileType::Directory) {
      auto rel = fs::Rel(baseDir, walkPath);
      if (!rel) return unreadable(walkPath, rel.error());
      return add(kept({walkPath, std::move(*rel), *info}));
    }
    if (preserve_)
      if (auto rel = fs::Rel(baseDir, walkPath); rel && *rel != ".")
        add({walkPath, std::move(*rel), *info, GatheredKind::Directory});
    auto entries = fs::ListDirWithStatus(walkPath);
    if (!entries) return unreadable(walkPath, entries.error());
    for (const fs::DirEntry& entry : *entries) visit(fs::Join(walkPath, entry.name), baseDir, entry.info);
  }

  void input(const std::string& given) {
    std::string path = fs::WithSlashes(given);
    auto info = fs::Stat(path);
    if (links_)
      if (auto link = fs::Lstat(path); link && link->type == fs::FileType::Symlink) info = link;
    if (!info) {
      if (info.error().kind() == ErrorKind::NotFound) {
        out_ << "Warning: Input path '" << PrintableOrQuoted(given) << "' does not exist and will be skipped.\n" << std::flush;
      } else {
        out_ << "Warning: Input path '" << PrintableOrQuoted(given) << "' can't be accessed (" << info.error().message()
             << ") and will be skipped.\n"
             << std::flush;
      }
      ++result_.unreadable;
      return;
    }
    // An input whose stored paths would leave the destination ("..", "a/..") or name a drive ("C:proj") is stored
    // under the name it resolves to, as tar strips a leading "../": every stored path then extracts.
    if (auto top = fs::Rel(fs::Dir(path), path);
        fs::IsDriveRelative(path) || (top && (*top == ".." || top->starts_with("../")))) {
      const std::string real = fs::RealPath(path);
      if (!real.empty()) {
        out_ << "Warning: Input path '" << PrintableOrQuoted(given) << "' is stored under its real name '"
             << PrintableOrQuoted(fs::Base(real)) << "' (a stored path must stay inside the destination).\n"
             << std::flush;
        path = real;
      }
    }
    inputs_.push_back(path);
    shownInputs_.push_back(path == fs::WithSlashes(given) ? given : fs::Shown(path));
    inputReal_.clear();
    if (info->type == fs::FileType::Directory) return walk(path, fs::Dir(path));
    if (excluded(fs::Base(path), path)) return;
    if (isOutput(path, *info, /*input=*/true)) return;
    if (links_ && info->type == fs::FileType::Symlink)
      return add({path, fs::Base(path), *info, GatheredKind::Symlink});
    add({path, fs::Base(path), std::nullopt});
  }

  GatheredInputs take() {
    for (size_t i = 0; i < exclude_.size(); ++i)
      if (!matched_[i])
        out_ << "Warning: --exclude '" << PrintableOrQuoted(exclude_[i]) << "' matched nothing.\n" << std::flush;
    return std::move(result_);
  }

 private:
  void unreadable(const std::string& path, const Error& e) {
    out_ << "Warning: Failed to read file " << PrintableOrQuoted(fs::Shown(path)) << ": " << e.message() << "\n"
         << std::flush;
    ++result_.unreadable;
  }

  // Whether a pattern leaves out the entry stored as `stored` and reached as `walked`; its absolute path is made
  // only for absolute patterns, from the real path of the input it lies in.
  bool excluded(const std::string& stored, const std::string& walked) {
    auto absolute = [&] {
      const std::string& input = inputs_.back();
      if (inputReal_.empty()) inputReal_ = fs::RealPath(input);
      auto below = fs::Rel(input, walked);
      return inputReal_.empty() || !below ? std::string() : fs::Clean(fs::Join(inputReal_, *below));
    };
    for (size_t i = 0; i < exclude_.size(); ++i) {
      if (PatternExcludes(exclude_[i], stored, walked, absolute)) {
        matched_[i] = true;
        return true;
      }
    }
    return false;
  }

  // Lists `file` unless an earlier entry has its stored path: one path stored twice would leave only the later
  // file on extraction. Such an entry is reported with both inputs and counts as one that could not be stored.
  void add(FileToProcess file) {
    if (auto earlier = stored_.FindOrAdd(file.RelativePath(), result_.files)) {
      const std::string& first = shownInputs_[inputOf_[*earlier]];
      const std::string& second = shownInputs_.back();
      out_ << "Warning: Input paths '" << PrintableOrQuoted(first) << "' and '" << PrintableOrQuoted(second)
           << "' both hold " << PrintableOrQuoted(file.RelativePath()) << "; the one in '" << PrintableOrQuoted(second)
           << "' is skipped (archive such trees from a common parent).\n"
           << std::flush;
      ++result_.unreadable;
      return;
    }
    if (links_ && file.kind == GatheredKind::File && file.walked && file.walked->links > 1 &&
        file.walked->type == fs::FileType::Regular)
      firstLink_.try_emplace({file.walked->device, file.walked->inode}, uint32_t(result_.files.size()));
    inputOf_.push_back(uint32_t(inputs_.size() - 1));
    result_.files.push_back(std::move(file));
  }

  // With --preserve, a walked link is kept as a link, and a file with more than one link that was listed already
  // under another path as a hard link to that entry.
  FileToProcess kept(FileToProcess file) {
    if (!links_ || !file.walked) return file;
    const fs::FileInfo& info = *file.walked;
    if (info.type == fs::FileType::Symlink) file.kind = GatheredKind::Symlink;
    if (info.type != fs::FileType::Regular || info.links < 2) return file;
    if (auto at = firstLink_.find({info.device, info.inode}); at != firstLink_.end()) {
      file.kind = GatheredKind::HardLink;
      file.linkOf = at->second;
    }
    return file;
  }

  // `input`: `path` is the current input itself, named as given.
  bool isOutput(const std::string& path, const fs::FileInfo& info, bool input = false) {
    if (output_.IsTemporary(info)) return true;
    if (!output_.Contains(path, info)) return false;
    out_ << "Warning: Input path '" << PrintableOrQuoted(input ? shownInputs_.back() : fs::Shown(path))
         << "' is the output archive and will be skipped.\n" << std::flush;
    return true;
  }

  const OutputFiles& output_;
  std::ostream& out_;
  const std::vector<std::string>& exclude_;
  const bool preserve_;  // directories and whole modes
  const bool links_;     // symbolic and hard links too (where the system gives them)
  GatheredInputs result_;
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> firstLink_;  // device and inode -> its first entry
  std::vector<bool> matched_ = std::vector<bool>(exclude_.size());  // per pattern: whether it left anything out
  std::string inputReal_;                          // RealPath of the current input, once an absolute pattern asks
  std::vector<std::string> inputs_;                // the input paths, as given (with "/" separators)
  std::vector<std::string> shownInputs_;           // the same as messages show them: as typed, or their real path
  std::vector<uint32_t> inputOf_;                  // per listed file: the input it came from
  StoredPaths stored_;
};

}  // namespace

FileToProcess::FileToProcess(std::string_view fullPath, std::string_view relativePath,
                             std::optional<fs::FileInfo> walkedInfo, GatheredKind k, uint32_t first)
    : walked(std::move(walkedInfo)), kind(k), linkOf(first), fullSize_(uint32_t(fullPath.size())) {
  if (fullPath.ends_with(relativePath)) {
    paths_ = CompactText(fullPath);
    relativeAt_ = uint32_t(fullPath.size() - relativePath.size());
  } else {
    paths_ = CompactText(std::string(fullPath).append(relativePath));
    relativeAt_ = fullSize_;
  }
}

bool PatternExcludes(const std::string& pattern, const std::string& stored, const std::string& walked,
                     const std::function<std::string()>& absolute) {
  if (fs::IsAbsolute(fs::WithSlashes(pattern))) {
    const std::string real = absolute();
    return !real.empty() && fs::MatchesName(pattern, real);
  }
  if (fs::WithSlashes(pattern).find('/') != std::string::npos) {
    // Any trailing run of whole elements of the path as walked, the stored path and the whole path included.
    const std::string path = fs::Clean(walked);
    if (fs::MatchesName(pattern, path)) return true;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      if (fs::MatchesName(pattern, path.substr(slash + 1))) return true;
    return fs::MatchesName(pattern, stored);
  }
  if (fs::MatchesName(pattern, stored)) return true;
  for (size_t start = 0; start < stored.size();) {
    size_t end = stored.find('/', start);
    if (end == std::string::npos) end = stored.size();
    if (fs::MatchesName(pattern, stored.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool IsExcluded(const std::vector<std::string>& patterns, const std::string& relativePath) {
  const auto none = [] { return std::string(); };
  for (const std::string& pattern : patterns)
    if (PatternExcludes(pattern, relativePath, relativePath, none)) return true;
  return false;
}

void OutputFiles::AddExisting(const std::string& existing) {
  if (auto info = fs::Stat(existing)) ids.emplace_back(info->device, info->inode);
}

bool OutputFiles::Contains(const std::string& candidate, const fs::FileInfo& info) const {
  if (path.empty()) return false;
  if (std::find(ids.begin(), ids.end(), std::pair(info.device, info.inode)) != ids.end()) return true;
  const std::string own = fs::Clean(path), other = fs::Clean(candidate);
  if (other == own) return true;
  if (!split || other.size() <= own.size() || other.compare(0, own.size(), own) != 0) return false;
  return std::all_of(other.begin() + own.size(), other.end(), [](char c) { return c >= '0' && c <= '9'; });
}

GatheredInputs gatherInputs(const std::vector<std::string>& sourcePaths, std::ostream& out,
                            const OutputFiles& output, const std::vector<std::string>& exclude, bool preserve) {
  if (preserve && !fs::KeepsLinksAndOwners())
    out << "Warning: --preserve keeps no symbolic links, hard links or owners on this system; links are read "
           "through.\n"
        << std::flush;
  Gatherer g(output, out, exclude, preserve);
  for (const std::string& path : sourcePaths) g.input(path);
  return g.take();
}

}  // namespace qarc
