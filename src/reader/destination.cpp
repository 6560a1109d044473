/*
 * Places restored files below the destination and gives them their stored attributes. A relative
 * path is walked to its parent through a chain of open directory handles, and the resulting target
 * borrows the last of them. Contents then go to a new file there, or to a temporary one renamed
 * over what stands in the way. The next walk may cut or extend the chain, so a target has to be
 * used before another path is walked.
 */
#include "reader/destination.h"

#include <cerrno>
#include <string_view>

namespace qarc {

void FileTime::ApplyTo(fs::File& file) {
  if (meta) {
    fs::EntryMeta all = *meta;
    // A failure already known keeps the stored seconds from being applied here.
    if (seconds && !failure) all.time = std::pair(*seconds, nanoseconds);
    fs::MetaFailures failed;
    fs::ApplyMeta(file.fd(), file.path(), all, failed);
    if (failed.time) failure = std::move(failed.time);
    // Moving from an optional leaves it engaged, so without the reset the time failure would be
    // counted in the warnings as well as kept for this file.
    failed.time.reset();
    if (warnings) warnings->Add(failed);
    return;
  }
  if (!seconds || failure) return;
  // SetModificationTime takes whole seconds, so a fraction goes through ApplyMeta with nothing but
  // the time set.
  if (nanoseconds != 0) {
    fs::MetaFailures failed;
    fs::EntryMeta time;
    time.time = std::pair(*seconds, nanoseconds);
    fs::ApplyMeta(file.fd(), file.path(), time, failed);
    if (failed.time) failure = std::move(failed.time);
    return;
  }
  if (auto s = file.SetModificationTime(*seconds); !s) failure = s.error();
}

void MetaWarnings::Add(const fs::MetaFailures& failures) {
  auto add = [](Kind& kind, const std::optional<Error>& e) {
    if (!e) return;
    // Later failures of the same kind only raise the count.
    if (!kind.first) kind.first = e;
    ++kind.count;
  };
  add(owner_, failures.owner);
  add(mode_, failures.mode);
  add(xattrs_, failures.xattrs);
  add(time_, failures.time);
}

void MetaWarnings::Print(std::ostream& out) const {
  auto line = [&](const Kind& kind, const char* what) {
    if (!kind.first) return;
    out << "Warning: Failed to restore " << what << " of " << kind.count << (kind.count == 1 ? " entry" : " entries")
        << " (first: " << kind.first->message() << ")\n"
        << std::flush;
  };
  line(owner_, "the owner");
  line(mode_, "the mode");
  line(xattrs_, "the extended attributes");
  line(time_, "the modification time");
}

Result<const fs::DirHandle*> DirChain::Root() {
  // A failed open leaves root_ invalid, so a later call tries again; walk relies on this after
  // making the destination.
  if (!root_.valid()) {
    auto opened = fs::DirHandle::Open(destDir_);
    if (!opened) return Forward(opened);
    root_ = std::move(*opened);
  }
  return &root_;
}

Result<Target> DirChain::Place(const std::string& relative, uint32_t mode) {
  Target target;
  target.path = fs::Shown(fs::Join(destDir_, relative));
  // "a/b/c.txt" splits into parent "a/b" and name "c.txt"; a bare "c.txt" has an empty parent,
  // which stands for the destination itself.
  const size_t slash = relative.rfind('/');
  target.name = relative.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string parentRel = slash == std::string::npos ? "" : relative.substr(0, slash);
  // A path too long to look up is too long to create: stop before walking a hostile path's elements.
  const std::string parent = parentRel.empty() ? destDir_ : fs::Join(destDir_, parentRel);
  if (fs::PathTooLong(parent)) return Fail(fs::SysError("mkdir", parent, ENAMETOOLONG));
  if (fs::PathTooLong(target.path)) return Fail(fs::SysError("open", target.path, ENAMETOOLONG));
  auto dir = walk(parentRel, mode);
  if (!dir) return Forward(dir);
  target.dir = *dir;
  // Between the walk to the file's directory and the file's creation.
  if (seams_.beforeWrite) seams_.beforeWrite(target.path);
  return target;
}

Result<fs::DirHandle> DirChain::OpenDir(const std::string& relative, uint32_t mode) {
  const std::string path = fs::Join(destDir_, relative);
  if (fs::PathTooLong(path)) return Fail(fs::SysError("mkdir", path, ENAMETOOLONG));
  auto dir = walk(relative, mode);
  if (!dir) return Forward(dir);
  return (*dir)->Child(".", mode, path);  // a handle of its own on the same directory, nothing resolved again
}

Result<const fs::DirHandle*> DirChain::walk(const std::string& parentRel, uint32_t mode) {
  if (!root_.valid()) {
    // The first failure is not reported: the destination is made and opened once more, and that
    // second error counts.
    if (!Root()) {
      if (auto s = fs::MakeDirs(destDir_, mode); !s) return Forward(s);
      auto root = Root();
      if (!root) return Forward(root);
    }
  }
  // Each directory made is named in errors by `parent` cut after its element (parentRel is clean, so joining
  // `destDir_` with a leading part of it gives that part of `parent`): no path is joined again per level.
  const std::string parent = parentRel.empty() ? destDir_ : fs::Join(destDir_, parentRel);
  // True when parentRel is the end of parent on an element boundary. For "out/a/b" and "a/b", the
  // element ending at 1 is shown as the first 7 - 3 + 1 = 5 characters, "out/a".
  const bool tail = parent.ends_with(parentRel) &&
                    (parent.size() == parentRel.size() || parent[parent.size() - parentRel.size() - 1] == '/');
  auto shownUpTo = [&](size_t end) {
    return tail ? parent.substr(0, parent.size() - parentRel.size() + end) : fs::Join(destDir_, parentRel.substr(0, end));
  };
  size_t depth = 0;  // elements of parentRel matched by the open chain
  size_t at = 0;
  while (at < parentRel.size()) {
    size_t end = parentRel.find('/', at);
    if (end == std::string::npos) end = parentRel.size();
    const std::string_view element(parentRel.data() + at, end - at);
    if (depth < names_.size() && names_[depth] == element) {
      ++depth;
      at = end + 1;
      continue;
    }
    // At the first element that differs, the rest of the chain is dropped: with a/b/c open, a/x
    // keeps a and opens x below it. Both vectors change together, and a child is added only once
    // open, so a failure leaves a usable shorter chain.
    names_.resize(depth);
    dirs_.resize(depth);
    const fs::DirHandle& above = depth == 0 ? root_ : dirs_[depth - 1];
    auto child = above.Child(std::string(element), mode, fs::Shown(shownUpTo(end)));
    if (!child) return Forward(child);
    names_.emplace_back(element);
    dirs_.push_back(std::move(*child));
    ++depth;
    at = end + 1;
  }
  // A path that ends above the open chain drops the deeper handles: "a" after "a/b" leaves one.
  names_.resize(depth);
  dirs_.resize(depth);
  return depth == 0 ? &root_ : &dirs_[depth - 1];
}

Status WriteFileAt(const Target& target, ByteSpan data, uint32_t perm, FileTime& time) {
  const fs::DirHandle& dir = *target.dir;
  auto created = dir.CreateNew(target.name, perm, target.path);
  if (created) {
    Status written = created->WriteAll(data);
    if (!written) {
      *created = fs::File();
      // The write error is what the caller gets, whether or not the removal works.
      dir.Remove(target.name);
      return written;
    }
    time.ApplyTo(*created);
    return written;
  }
  // Only a name already taken leads to replacement; any other failure to create is final.
  if (created.error().kind() != ErrorKind::Exists) return Forward(created);

  auto existing = dir.Lstat(target.name, target.path);
  // A failed lookup counts as no regular file, so perm applies. Otherwise the mask turns 04755
  // into 0755.
  const bool keepBits = existing && existing->type == fs::FileType::Regular;
  // Set-id bits are dropped, as overwriting a file in place would drop them.
  auto file = keepBits ? fs::AtomicFile::CreateAt(dir, target.path, existing->mode & 01777, /*exactMode=*/true)
                       : fs::AtomicFile::CreateAt(dir, target.path, perm);
  if (!file) return Forward(file);
  if (auto s = file->Write(data); !s) return s;
  // Set after the write, which would change the time again, and before the rename, so the file
  // appears under its name with its time.
  time.ApplyTo(file->file());
  return file->CommitAt(dir, target.name, target.path);
}

Status CommitStreamed(fs::AtomicFile& file, const Target& target, bool keepBits) {
  auto existing = target.dir->Lstat(target.name, target.path);
  // The old mode is read just before the rename. If setting it fails, the function returns without
  // committing and the target stays as it was.
  if (keepBits && existing && existing->type == fs::FileType::Regular)
    if (auto s = file.SetMode(existing->mode & 01777); !s) return s;
  return file.CommitAt(*target.dir, target.name, target.path);
}

}  // namespace qarc
