// Writing, checking and rebuilding the recovery files of a split set (the layout: format/recovery_table.h).
//
// Everything here works on the files as stored, sealed or not, and needs no password. Damage is located stretch by
// stretch by the table's CRC-32s: a stretch that fails its CRC, or that a missing or cut-off file lacks, is one
// erasure of each codeword through it, and a group's r recovery files rebuild any r erasures per stretch.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "format/recovery_table.h"

namespace qarc {

// A file of the set as it will be known (its kind and number) and where it is read now (a temporary file, say).
struct SetFile {
  ShardKind kind = ShardKind::DataBlock;
  uint32_t number = 0;
  std::string path;
};

// Writes the recovery files of `files` into `outs`, one per recovery file that PlanRecoveryGroups(files.size(),
// level) gives, in order (positioned writes from offset 0). The files are read back a batch of stretches at a time:
// about (n + r) × 1 MiB is held per group, whatever the files' sizes.
Status WriteRecoveryFiles(std::span<const SetFile> files, uint8_t level, const std::array<uint8_t, 16>& setId,
                          std::span<fs::File* const> outs);

enum class MemberState { Intact, Damaged, Missing, WrongSize, Foreign };

struct MemberHealth {
  std::string path;
  bool recovery = false;
  size_t index = 0;  // in the table's shards or recovery files
  MemberState state = MemberState::Intact;
  uint64_t badStretches = 0;
  uint64_t actualSize = 0;
  uint64_t expectedSize = 0;
  bool headDamaged = false;  // a recovery file's head or table does not read as the set's
  std::vector<bool> bad;     // per stretch of the member
};

struct RecoveryCheck {
  std::string indexPath;
  RecoveryTable table;
  std::vector<MemberHealth> members;  // the table's shards in order, then its recovery files
  std::vector<std::string> warnings;  // recovery files of another set, ignored
  std::string obstacle;               // why the damage can't be rebuilt (empty when it can)

  bool Intact() const;
  bool Repairable() const { return obstacle.empty(); }
  // The members that are not intact.
  std::vector<size_t> Damaged() const;
};

// The path of a member of a set whose index container is `indexPath`: the index container itself, "%s%d" for a
// data block, "%s.rec%d" for a recovery file.
std::string MemberPath(const std::string& indexPath, const RecoveryTable& table, bool recovery, size_t index);

// The recovery files of the split set at `indexPath` and every file of the set checked against their table
// (the table most recovery files agree on; recovery files of another set are ignored with a warning). Empty when
// no recovery file with a sound table stands beside it. Fails only when a file that is there can't be read.
Result<std::optional<RecoveryCheck>> CheckRecoverySet(const std::string& indexPath);

// Whether any file NAME.rec<i> stands beside the index container `indexPath` (its table unread).
bool HasRecoveryFiles(const std::string& indexPath);

// Writes every member for which `target(member)` gives a file (an index into check.members; nullptr: not wanted):
// its bytes exactly as the table records them, damaged stretches rebuilt from the others, every stretch and the
// whole file verified against their CRC-32s. Fails when the damage exceeds what the recovery files rebuild.
Status RebuildMembers(const RecoveryCheck& check, const std::function<fs::File*(size_t member)>& target);

// "intact", "damaged (3 stretches)", "missing", "wrong size (10 of 20 bytes)", "from another set".
std::string MemberStateText(const MemberHealth& m);

}  // namespace qarc
