// The files of an index: its entries gathered by group key, each group one file in chunk order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/file_entry.h"

namespace qarc {

// The chunk records of one file, in chunk order. Nearly every file is one record, so one pointer is held in place
// and only a file of several chunks allocates: an index of a million files holds a million of these.
class ChunkGroup {
 public:
  using value_type = const FileEntry*;
  using iterator = const FileEntry**;
  using const_iterator = const FileEntry* const*;

  ChunkGroup() = default;
  ChunkGroup(std::initializer_list<const FileEntry*> chunks);
  ChunkGroup(const ChunkGroup& other);
  ChunkGroup(ChunkGroup&& other) noexcept;
  ChunkGroup& operator=(ChunkGroup other) noexcept;
  ~ChunkGroup();

  void push_back(const FileEntry* chunk);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  const FileEntry* operator[](size_t i) const { return data()[i]; }
  const FileEntry* front() const { return data()[0]; }
  const FileEntry* back() const { return data()[size_ - 1]; }
  bool operator==(const ChunkGroup& other) const;

 private:
  const FileEntry** data() { return capacity_ > 1 ? held_.many : &held_.one; }
  const FileEntry* const* data() const { return capacity_ > 1 ? held_.many : &held_.one; }

  union Held {
    const FileEntry* one = nullptr;
    const FileEntry** many;
  } held_;
  uint32_t size_ = 0;
  uint32_t capacity_ = 1;  // above 1: held_.many holds that many
};

// Entries gathered by groupID in index order, each group sorted by ChunkIndex (stable); groups in order of their
// first entry. The pointers point into `entries`.
std::vector<ChunkGroup> GroupEntries(const std::vector<FileEntry>& entries);

}  // namespace qarc
