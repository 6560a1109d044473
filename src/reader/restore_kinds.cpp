/*
 * Splits directories, symbolic links and hard links from the regular files of a run, then makes
 * them in the destination and applies the metadata their records keep. The passes of RestoreKinds
 * share a WrittenFiles table keyed by destination name: Twin is asked before an entry is made, Add
 * records it once it succeeds, and WroteFile decides whether a hard link may be made. The run's
 * regular files must therefore be in the table before RestoreKinds starts, or hard links to them
 * are refused. Directories are made in one pass and get their metadata in a later one.
 */
#include "reader/restore_kinds.h"

#include <algorithm>
#include <bit>
#include <cerrno>

#include "base/fs.h"
#include "base/quote.h"
#include "format/entry_kind.h"
#include "format/header.h"
#include "reader/dest_path.h"
#include "reader/extract_lines.h"

namespace qarc {
namespace {

// An empty key stands for a path with no place in the destination. Twin then reports no clash, so
// the entry goes on to its restore function, which fails with the path's own error.
std::string keyOf(std::string_view path) {
  auto relative = destinationRelative(path);
  return relative ? fs::NameKey(*relative) : std::string();
}

// A hard link to a file this run wrote, made beside it in the destination.
Status restoreHardLink(const FileEntry& e, DirChain& dirs, const WrittenFiles& written) {
  const std::string& first = e.Extras.get()->link;
  // Checked before any directory is opened, so a file that merely happens to exist in the
  // destination is not linked to.
  if (!written.WroteFile(first))
    return Fail(ErrorKind::Corrupt, "hard link to " + PrintableOrQuoted(first) + ": not a file this run extracted");
  auto from = destinationRelative(first);
  auto to = destinationRelative(e.Path);
  if (!from) return Forward(from);
  if (!to) return Forward(to);
  // "a/b/c.txt" splits into directory "a/b" and name "c.txt"; without a slash the directory is ""
  // and the whole path is the name.
  const size_t slash = from->rfind('/');
  auto fromDir = dirs.OpenDir(slash == std::string::npos ? "" : from->substr(0, slash), kDirMode);
  if (!fromDir) return Forward(fromDir);
  auto target = dirs.Place(*to, kDirMode);
  if (!target) return Forward(target);
  return fs::MakeHardLinkAt(*fromDir, from->substr(slash == std::string::npos ? 0 : slash + 1), *target->dir,
                            target->name, target->path);
}

Status restoreSymlink(const FileEntry& e, DirChain& dirs, bool times, bool owners, MetaWarnings& warnings) {
  auto to = destinationRelative(e.Path);
  if (!to) return Forward(to);
  auto target = dirs.Place(*to, kDirMode);
  if (!target) return Forward(target);
  if (auto s = fs::MakeSymlinkAt(*target->dir, target->name, e.Extras.get()->link, target->path); !s) return s;
  fs::EntryMeta meta = MetaOf(e, owners).value_or(fs::EntryMeta{});
  if (times) meta.time = TimeOf(e);
  fs::MetaFailures failed;
  // The metadata goes to the link itself. What cannot be applied becomes a warning, and the link
  // still counts as made.
  fs::ApplyLinkMeta(*target->dir, target->name, target->path, meta, failed);
  warnings.Add(failed);
  return Ok();
}

// The directory, made when missing (its contents may have made it already); its metadata comes at the end.
Status restoreDirectory(const FileEntry& e, DirChain& dirs) {
  auto relative = destinationRelative(e.Path);
  if (!relative) return Forward(relative);
  auto dir = dirs.OpenDir(*relative, kDirMode);
  if (!dir) return Forward(dir);
  return Ok();
}

// Counts separators, so "a/b/c" has depth 2 and sorts before "a/b" with depth 1.
size_t depth(std::string_view path) { return size_t(std::count(path.begin(), path.end(), '/')); }

}  // namespace

namespace {
uint64_t nameHash(const std::string& key) { return std::hash<std::string>{}(key); }
// A slot keeps the high half of the hash (the low half picks the slot), without its lowest bit.
uint32_t kept(uint64_t h) { return uint32_t(h >> 32) & ~uint32_t(1); }
}  // namespace

// Needs a non-empty table, since the mask comes from its size; callers check for that or grow
// first. The kept hash bits rule out most other names cheaply, and the full key is compared only
// when they agree. Probing ends because at least half the slots are free.
size_t WrittenFiles::slotOf(const std::string& key, uint64_t h) const {
  const size_t mask = slots_.size() - 1;
  size_t i = size_t(h) & mask;
  while (slots_[i].entry && !((slots_[i].hash & ~uint32_t(1)) == kept(h) && keyOf(at(slots_[i]).Path) == key))
    i = (i + 1) & mask;
  return i;
}

void WrittenFiles::grow(size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(std::max<size_t>(64, std::bit_ceil(slots)), Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (!s.entry) continue;
    // The hash is computed again from the path because a slot lacks the low half that picks the
    // position. Names in the table are distinct, so the first free slot will do without comparing
    // keys.
    size_t i = size_t(nameHash(keyOf(at(s).Path))) & mask;
    while (slots_[i].entry) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void WrittenFiles::Reserve(size_t names) {
  if (2 * names > slots_.size()) grow(2 * names);
}

std::optional<Error> WrittenFiles::Twin(const FileEntry& entry) const {
  const std::string k = keyOf(entry.Path);
  if (k.empty() || slots_.empty()) return std::nullopt;
  if (const Slot& earlier = slots_[slotOf(k, nameHash(k))]; earlier.entry)
    return Error(ErrorKind::Exists, "names the same file as " + PrintableOrQuoted(at(earlier).Path) +
                                        ", extracted before it: not overwritten");
  return std::nullopt;
}

// An entry whose name is taken already is not added (Twin refuses it before it is made): the first keeps the name.
void WrittenFiles::Add(const FileEntry& entry) {
  const std::string k = keyOf(entry.Path);
  if (k.empty()) return;
  // Keeps the table at most half full: with 64 slots, the 33rd name gives 66 > 64 and doubles it
  // to 128. An empty table starts at the minimum of 64.
  if (2 * (used_ + 1) > slots_.size()) grow(2 * slots_.size());
  const uint64_t h = nameHash(k);
  // Taken only after any growth, which replaces the vector and would leave the reference dangling.
  Slot& slot = slots_[slotOf(k, h)];
  if (slot.entry) return;
  // The index comes from the entry's address, so `entry` must be the element of entries_ itself
  // and not a copy. Only regular files set the lowest bit: a hard link occupies its name but
  // cannot be the target of another hard link.
  slot = {kept(h) | (KindOf(entry) == EntryKind::File ? 1u : 0u), uint32_t(&entry - entries_.data()) + 1};
  ++used_;
}

bool WrittenFiles::WroteFile(const std::string& path) const {
  const std::string k = keyOf(path);
  if (k.empty() || slots_.empty()) return false;
  const Slot& slot = slots_[slotOf(k, nameHash(k))];
  return slot.entry && (slot.hash & 1) != 0;
}

std::pair<int64_t, uint32_t> TimeOf(const FileEntry& e) {
  const int64_t seconds = NetTicksToUnixSeconds(e.ModificationTime);
  const int64_t rest = e.ModificationTime - UnixTicksToNetTicks(seconds);  // 0 .. 9,999,999 ticks
  // A tick is 100 ns, so a rest of 1,234,567 ticks gives 123,456,700 ns. The clamp keeps the
  // result below one second.
  return {seconds, uint32_t(std::clamp<int64_t>(rest, 0, 9999999) * 100)};
}

std::optional<fs::EntryMeta> MetaOf(const FileEntry& e, bool owners) {
  const EntryExtras* x = e.Extras.get();
  if (!KeepsWholeMode(e) && !x) return std::nullopt;
  fs::EntryMeta meta;
  // Decides both the mode mask and the owner. Without the right to give files away, 01777 drops
  // the set-id bits but keeps the sticky bit, so 04755 becomes 0755.
  const bool mayGiveAway = fs::MayRestoreOwners();
  if (KeepsWholeMode(e) && KindOf(e) != EntryKind::Symlink)
    meta.mode = uint32_t(e.Permissions & (mayGiveAway ? 07777 : 01777));
  if (!x) return meta;
  if (owners && mayGiveAway && (x->uid || !x->user.empty())) {
    std::optional<uint32_t> uid = x->user.empty() ? std::nullopt : fs::UserId(x->user);
    std::optional<uint32_t> gid = x->group.empty() ? std::nullopt : fs::GroupId(x->group);
    if (!uid) uid = x->uid;
    if (!gid) gid = x->gid;
    // An id that stays unknown is passed as -1, which chown takes as "leave unchanged".
    if (uid || gid) meta.owner = std::pair(uid.value_or(uint32_t(-1)), gid.value_or(uint32_t(-1)));
  }
  // Points into the record's extras instead of copying them, so the result must not outlive the
  // entry.
  if (!x->xattrs.empty()) meta.xattrs = &x->xattrs;
  meta.hidden = x->hidden;
  return meta;
}

std::vector<ChunkGroup> TakeKinds(std::vector<ChunkGroup>& groups, bool links) {
  std::vector<ChunkGroup> kinds;
  size_t kept = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    const EntryKind kind = KindOf(*groups[g].front());
    if (kind != EntryKind::File && (links || kind != EntryKind::Symlink)) {
      kinds.push_back(std::move(groups[g]));
      continue;
    }
    // Closes the gaps in place: for file, directory, file, the third group moves to index 1 and
    // the vector shrinks to 2. The test avoids moving a group onto itself.
    if (kept != g) groups[kept] = std::move(groups[g]);
    ++kept;
  }
  groups.resize(kept);
  return kinds;
}

void RestoreKinds(const std::vector<ChunkGroup>& kinds, DirChain& dirs, WrittenFiles& written, ExtractLines& lines,
                  bool times, bool owners, MetaWarnings& warnings) {
  auto run = [&](EntryKind kind, auto restore) {
    for (const ChunkGroup& group : kinds) {
      const FileEntry& e = *group.front();
      if (KindOf(e) != kind) continue;
      lines.Start(group);
      Status status;
      if (std::optional<Error> twin = written.Twin(e)) status = Fail(std::move(*twin));
      else status = restore(e);
      // Comes before a skipped link's status is turned into success below, so a link that was not
      // made does not claim its name.
      if (status) written.Add(e);
      // Where making links needs a privilege the user lacks (Windows), a link is skipped, not failed.
      if (!status && kind == EntryKind::Symlink && !fs::KeepsLinksAndOwners() && status.error().sys_errno() == EPERM) {
        lines.LinkNotMade(group, status.error());
        status = Ok();
      }
      lines.Outcome(group, status);
    }
  };
  run(EntryKind::HardLink, [&](const FileEntry& e) { return restoreHardLink(e, dirs, written); });
  run(EntryKind::Symlink, [&](const FileEntry& e) { return restoreSymlink(e, dirs, times, owners, warnings); });
  std::vector<const FileEntry*> made;
  run(EntryKind::Directory, [&](const FileEntry& e) {
    Status s = restoreDirectory(e, dirs);
    // Only directories made by this run's records are collected; one refused as a twin keeps the
    // metadata of the entry that came first.
    if (s) made.push_back(&e);
    return s;
  });
  // Deepest first: giving a directory its time before its subdirectories' would move it on again.
  std::stable_sort(made.begin(), made.end(),
                   [](const FileEntry* a, const FileEntry* b) { return depth(a->Path) > depth(b->Path); });
  for (const FileEntry* e : made) {
    auto relative = destinationRelative(e->Path);
    auto dir = relative ? dirs.OpenDir(*relative, kDirMode) : Result<fs::DirHandle>(Fail(relative.error()));
    if (!dir) continue;
    fs::EntryMeta meta = MetaOf(*e, owners).value_or(fs::EntryMeta{});
    if (times) meta.time = TimeOf(*e);
    fs::MetaFailures failed;
    fs::ApplyMeta(dir->fd(), dir->path(), meta, failed);
    // The directory's outcome has already been reported by now, so metadata failures can only be
    // added as warnings.
    warnings.Add(failed);
  }
}

}  // namespace qarc
