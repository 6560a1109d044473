// The kind of entry a record stands for, from its `Type` and extras. Records of other writers, and any `Type` we do
// not know, are regular files: the kind never makes a file unreadable.
#pragma once

#include <cstdint>

#include "format/file_entry.h"

namespace qarc {

enum class EntryKind { File, Symlink, Directory, HardLink };

inline constexpr const char* kTypeFile = "file";
inline constexpr const char* kTypeSymlink = "symlink";
inline constexpr const char* kTypeDirectory = "directory";
inline constexpr const char* kTypeHardLink = "hardlink";

// File-type bits of `Permissions` in records written with --preserve (their values on POSIX systems).
inline constexpr uint16_t kModeTypeMask = 0170000;
inline constexpr uint16_t kModeRegular = 0100000;
inline constexpr uint16_t kModeDirectory = 0040000;
inline constexpr uint16_t kModeSymlink = 0120000;

// A directory record's `Checksum`: no content has it (the CRC-32 of no bytes is 0), so a reader that takes the
// record for an empty file fails it before creating anything, and the files below it are restored.
inline constexpr uint32_t kDirectoryChecksum = 0xFFFFFFFF;

inline EntryKind KindOf(const FileEntry& e) {
  const bool linked = e.Extras.get() && !e.Extras.get()->link.empty();
  if (e.Type == kTypeSymlink && linked) return EntryKind::Symlink;
  if (e.Type == kTypeHardLink && linked) return EntryKind::HardLink;
  if (e.Type == kTypeDirectory) return EntryKind::Directory;
  return EntryKind::File;
}

// Whether the record keeps the whole mode (type bits set: written with --preserve), so set-id and sticky bits
// count; otherwise only the nine permission bits do.
inline bool KeepsWholeMode(const FileEntry& e) { return (e.Permissions & kModeTypeMask) != 0; }

}  // namespace qarc
