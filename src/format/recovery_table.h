// The recovery files of a split set: NAME.rec0 … NAME.rec{R−1} beside the index container NAME and its data-block
// files NAME0, NAME1, … . No reader of the set opens them (a reader opens NAME and NAME followed by digits only).
//
// The set's files as stored (the index container and every data-block file) are the data shards, each zero-padded
// to the size S of the largest in its group; the recovery files hold parity shards of S bytes. Every byte position
// is a codeword of ErasureCode (protect/erasure_code.h) across a group's shards: one damaged stretch of one file is
// one erasure per codeword. Groups keep n + r ≤ 255.
//
// A recovery file: head (48 bytes) | table (TableLength bytes) | table parity | parity shard (S bytes of its group).
// Head, packed little-endian:
//   0 Magic[4] "QRCV" | 4 Version u16 (1) | 6 Reserved u16 | 8 SetId[16] | 24 FileNumber u32 | 28 TableLength u64
//  36 TableParityLength u64 | 44 HeadChecksum u32 (CRC-32 of bytes 0..43)
// Table parity: CreateFEC(table, kRecoveryTableParityLevel) (protect/fec.h), so that scattered damage in the table
// (which holds a CRC per stretch of every file, and with one recovery file exists once) is corrected, not fatal.
// Table (the same bytes in every recovery file of the set, so any one survivor describes the whole set):
//   0 Magic[4] "QRTB" | 4 Version u16 (1) | 6 Reserved u16 | 8 SetId[16] | 24 StretchSize u32 | 28 ShardCount u32
//  32 RecoveryCount u32 | 36 GroupCount u32 | 40 TableLength u64 (the whole table, its checksum included)
//  48 GroupCount × { ShardCount u32, RecoveryCount u32 }: consecutive shards and recovery files, in order
//     ShardCount × { Kind u8 (0 index container, 1 data-block file), Number u32, Size u64, Crc u32 }
//     RecoveryCount × { Crc u32 } (of the parity shard; its size is its group's S)
//     for every shard, then every recovery file: ceil(size / StretchSize) × { Crc u32 } of its stretches
//   TableChecksum u32: CRC-32 of the table bytes before it.
// The identities of the shards do not depend on the set's name: a set renamed whole still repairs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace qarc {

constexpr size_t kRecoveryHeadSize = 48;
constexpr uint8_t kRecoveryTableParityLevel = 20;
constexpr size_t kRecoveryTableFixedSize = 48;
constexpr uint32_t kRecoveryStretchSize = 4 * 1024;  // the writer's first choice (longer for very large sets)
// Decoders refuse tables beyond this length (a set of many terabytes stays far below it).
constexpr uint64_t kMaxRecoveryTableLength = uint64_t(1) << 30;

enum class ShardKind : uint8_t { IndexContainer = 0, DataBlock = 1 };

struct RecoveryMember {
  ShardKind kind = ShardKind::DataBlock;  // recovery files: unused
  uint32_t number = 0;                    // block number; recovery files: the file's number
  uint64_t size = 0;
  uint32_t crc = 0;
  std::vector<uint32_t> stretchCrcs;
};

struct RecoveryGroup {
  uint32_t shards = 0;
  uint32_t recovery = 0;
};

struct RecoveryHead {
  std::array<uint8_t, 16> setId{};
  uint32_t fileNumber = 0;
  uint64_t tableLength = 0;
  uint64_t tableParityLength = 0;

  std::array<uint8_t, kRecoveryHeadSize> Encode() const;
  // Checks the length, the magic, the version and the checksum.
  static Result<RecoveryHead> Decode(ByteSpan bytes);
};

struct RecoveryTable {
  std::array<uint8_t, 16> setId{};
  uint32_t stretchSize = kRecoveryStretchSize;
  std::vector<RecoveryGroup> groups;
  std::vector<RecoveryMember> shards;    // the set's files, group after group
  std::vector<RecoveryMember> recovery;  // the recovery files, group after group

  uint64_t EncodedSize() const;
  Bytes Encode() const;
  // Checks length, magic, version, every count and size against the bytes given, then the checksum; allocates
  // nothing beyond what the bytes hold.
  static Result<RecoveryTable> Decode(ByteSpan bytes);
  // TableLength from the table's first kRecoveryTableFixedSize bytes (magic and version checked).
  static Result<uint64_t> DeclaredLength(ByteSpan fixed);

  // The group of shard `i` and of recovery file `i`; the first shard and recovery file of group `g`; its S.
  size_t GroupOfShard(size_t i) const;
  size_t GroupOfRecovery(size_t i) const;
  size_t FirstShard(size_t g) const;
  size_t FirstRecovery(size_t g) const;
  uint64_t GroupShardSize(size_t g) const;
};

uint64_t StretchCount(uint64_t size, uint32_t stretchSize);

// How many recovery files the groups of `shards` files get at level `level` (1…50): the groups' recovery share is
// the data parity's share p/k at that level, r = max(1, round(n × L / (100 − L))) for a group of n shards; a set
// whose n + r would exceed 255 is cut into the fewest groups that keep every group within 255, of sizes that
// differ by at most one.
std::vector<RecoveryGroup> PlanRecoveryGroups(uint32_t shards, uint8_t level);

// "NAME.rec%d".
std::string RecoveryFilePath(const std::string& indexPath, uint32_t number);

}  // namespace qarc
