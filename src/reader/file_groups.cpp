#include "reader/file_groups.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <utility>

namespace qarc {

ChunkGroup::ChunkGroup(std::initializer_list<const FileEntry*> chunks) {
  for (const FileEntry* chunk : chunks) push_back(chunk);
}

ChunkGroup::ChunkGroup(const ChunkGroup& other) {
  for (const FileEntry* chunk : other) push_back(chunk);
}

ChunkGroup::ChunkGroup(ChunkGroup&& other) noexcept : held_(other.held_), size_(other.size_), capacity_(other.capacity_) {
  other.held_.one = nullptr;
  other.size_ = 0;
  other.capacity_ = 1;
}

ChunkGroup& ChunkGroup::operator=(ChunkGroup other) noexcept {
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(held_, other.held_);
  return *this;
}

ChunkGroup::~ChunkGroup() {
  if (capacity_ > 1) delete[] held_.many;
}

void ChunkGroup::push_back(const FileEntry* chunk) {
  if (size_ == capacity_) {
    const uint32_t grown = capacity_ * 2;
    auto* moved = new const FileEntry*[grown];
    std::copy_n(data(), size_, moved);
    if (capacity_ > 1) delete[] held_.many;
    held_.many = moved;
    capacity_ = grown;
  }
  data()[size_++] = chunk;
}

bool ChunkGroup::operator==(const ChunkGroup& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

namespace {

std::string_view keyOf(const FileEntry& entry) {
  const ByteSpan key = GroupKey(entry);
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

}  // namespace

// One slot per group in a table of at least twice as many slots as entries (open addressing, linear probing): the
// slot holds the group's number plus one, and a group's key is read from its first entry. The records of one file
// normally follow each other, so an entry with the key of the group before it joins that group without a lookup.
std::vector<ChunkGroup> GroupEntries(const std::vector<FileEntry>& entries) {
  std::vector<ChunkGroup> groups;
  groups.reserve(entries.size());
  const size_t slots = std::bit_ceil(std::max<size_t>(16, entries.size() * 2));
  std::vector<uint32_t> table(slots, 0);
  const std::hash<std::string_view> hash;
  for (const FileEntry& entry : entries) {
    const std::string_view key = keyOf(entry);
    if (!groups.empty() && keyOf(*groups.back().front()) == key) {
      groups.back().push_back(&entry);
      continue;
    }
    size_t slot = hash(key) & (slots - 1);
    while (table[slot] != 0 && keyOf(*groups[table[slot] - 1].front()) != key) slot = (slot + 1) & (slots - 1);
    if (table[slot] == 0) {
      groups.emplace_back();
      table[slot] = uint32_t(groups.size());
    }
    groups[table[slot] - 1].push_back(&entry);
  }
  for (ChunkGroup& group : groups) {
    if (group.size() < 2) continue;
    auto byChunk = [](const FileEntry* a, const FileEntry* b) { return a->ChunkIndex < b->ChunkIndex; };
    if (!std::is_sorted(group.begin(), group.end(), byChunk)) std::stable_sort(group.begin(), group.end(), byChunk);
  }
  groups.shrink_to_fit();
  return groups;
}

}  // namespace qarc
