#include "writer/gather.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "base/quote.h"

namespace qarc {
namespace {

class Gatherer {
 public:
  Gatherer(const OutputFiles& output, std::ostream& out, const std::vector<std::string>& exclude)
      : output_(output), out_(out), exclude_(exclude) {}

  // Appends every non-directory entry below `walkPath` (itself included when it is not a directory).
  void walk(const std::string& walkPath, const std::string& baseDir) { visit(walkPath, baseDir, fs::Lstat(walkPath)); }

  // As walk, with the status of `walkPath` read already (by the listing of its directory).
  void visit(const std::string& walkPath, const std::string& baseDir, const Result<fs::FileInfo>& info) {
    if (!exclude_.empty()) {
      auto rel = fs::Rel(baseDir, walkPath);
      if (rel && *rel != "." && IsExcluded(exclude_, *rel)) return;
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
      return add({walkPath, std::move(*rel), *info});
    }
    auto entries = fs::ListDirWithStatus(walkPath);
    if (!entries) return unreadable(walkPath, entries.error());
    for (const fs::DirEntry& entry : *entries) visit(fs::Join(walkPath, entry.name), baseDir, entry.info);
  }

  void input(const std::string& given) {
    const std::string path = fs::WithSlashes(given);
    auto info = fs::Stat(path);
    if (!info) {
      if (info.error().kind() == ErrorKind::NotFound) {
        out_ << "Warning: Input path '" << PrintableOrQuoted(path) << "' does not exist and will be skipped.\n" << std::flush;
      } else {
        out_ << "Warning: Input path '" << PrintableOrQuoted(path) << "' can't be accessed (" << info.error().message()
             << ") and will be skipped.\n"
             << std::flush;
      }
      ++result_.unreadable;
      return;
    }
    inputs_.push_back(path);
    if (info->type == fs::FileType::Directory) return walk(path, fs::Dir(path));
    if (IsExcluded(exclude_, fs::Base(path))) return;
    if (isOutput(path, *info)) return;
    add({path, fs::Base(path), std::nullopt});
  }

  GatheredInputs take() { return std::move(result_); }

 private:
  void unreadable(const std::string& path, const Error& e) {
    out_ << "Warning: Failed to read file " << PrintableOrQuoted(path) << ": " << e.message() << "\n" << std::flush;
    ++result_.unreadable;
  }

  // Lists `file` unless an earlier entry has its stored path: one path stored twice would leave only the later
  // file on extraction. Such an entry is reported with both inputs and counts as one that could not be stored.
  void add(FileToProcess file) {
    const size_t hash = std::hash<std::string>{}(file.RelativePath);
    for (auto [at, end] = stored_.equal_range(hash); at != end; ++at) {
      const size_t earlier = at->second;
      if (result_.files[earlier].RelativePath != file.RelativePath) continue;
      const std::string& first = inputs_[inputOf_[earlier]];
      const std::string& second = inputs_.back();
      out_ << "Warning: Input paths '" << PrintableOrQuoted(first) << "' and '" << PrintableOrQuoted(second)
           << "' both hold " << PrintableOrQuoted(file.RelativePath) << "; the one in '" << PrintableOrQuoted(second)
           << "' is skipped (archive such trees from a common parent).\n"
           << std::flush;
      ++result_.unreadable;
      return;
    }
    stored_.emplace(hash, result_.files.size());
    inputOf_.push_back(uint32_t(inputs_.size() - 1));
    result_.files.push_back(std::move(file));
  }

  bool isOutput(const std::string& path, const fs::FileInfo& info) {
    if (output_.IsTemporary(info)) return true;
    if (!output_.Contains(path, info)) return false;
    out_ << "Warning: Input path '" << PrintableOrQuoted(path) << "' is the output archive and will be skipped.\n" << std::flush;
    return true;
  }

  const OutputFiles& output_;
  std::ostream& out_;
  const std::vector<std::string>& exclude_;
  GatheredInputs result_;
  std::vector<std::string> inputs_;                // the input paths, as given (with "/" separators)
  std::vector<uint32_t> inputOf_;                  // per listed file: the input it came from
  std::unordered_multimap<size_t, size_t> stored_;  // hash of a stored path -> the file listed under it
};

}  // namespace

bool IsExcluded(const std::vector<std::string>& patterns, const std::string& relativePath) {
  for (const std::string& pattern : patterns) {
    if (fs::MatchesPattern(pattern, relativePath)) return true;
    if (relativePath.find('/') == std::string::npos) continue;  // its one element is the path
    for (size_t start = 0; start < relativePath.size();) {
      size_t end = relativePath.find('/', start);
      if (end == std::string::npos) end = relativePath.size();
      if (fs::MatchesPattern(pattern, relativePath.substr(start, end - start))) return true;
      start = end + 1;
    }
  }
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
                            const OutputFiles& output, const std::vector<std::string>& exclude) {
  Gatherer g(output, out, exclude);
  for (const std::string& path : sourcePaths) g.input(path);
  return g.take();
}

}  // namespace qarc
