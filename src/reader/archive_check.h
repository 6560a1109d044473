// The state of a container as `test` and `repair` see it: every region checked, cheapest first, and what the
// parities could mend. Nothing is written here; repair_archive builds on it.
//
// Order: header checksum; footer magic, checksum and its agreement with the header and the file size; data parity
// (syndromes over the whole stored block: needs no password); index; metadata parity (over the header image and the
// index block as stored, which needs no password either, or the decoded index for containers written before: the
// form the syndromes fit is used; it rebuilds the header and the stored index block); every file rebuilt and checked (decoder, GCM tag, CRC-32). The data parity's geometry is checked
// first, its one decoding pass runs after the files, so that the failing files' ranges serve as erasures. Damage
// that the data parity finds is decoded in memory only. When the header fails its checksum and the footer is sound, the index is sought where
// the footer places it, so that the header can be rebuilt from the metadata parity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "base/progress.h"
#include "format/container.h"
#include "protect/fec_repair.h"
#include "reader/index_reader.h"

namespace qarc {

enum class RegionState {
  Absent,        // not in this container (no parity, split set)
  Ok,
  Repairable,    // damaged; the parity (or the rest of the container) restores it
  Damaged,       // damaged and not restorable
  Unchecked,     // could not be checked (sealed without password, or what it depends on is damaged)
};

// A row piece of the data block (or of its parity) as the data parity's pass corrects it: `bytes` belong at
// `offset` of the data block (of the parity when `parity` is set).
struct CorrectedPiece {
  bool parity = false;
  uint64_t offset = 0;
  Bytes bytes;
};

struct FileDamage {
  std::string path;
  std::string reason;    // the error's text; empty for an intact file
  bool damaged = false;  // the file failed its check (on damage: a fault of the run fails the check instead)
};


// A header rebuilt from the metadata parity.
struct MendedHeader {
  std::array<uint8_t, HeaderSize> bytes{};
  // How ModificationTimestamp was found: "" when the header checksum confirmed it, else why it was chosen.
  std::string timeNote;
};

struct ArchiveCheck {
  // Not copied: fileResults point into `opened`'s records, which a move keeps where they are.
  ArchiveCheck() = default;
  ArchiveCheck(const ArchiveCheck&) = delete;
  ArchiveCheck& operator=(const ArchiveCheck&) = delete;
  ArchiveCheck(ArchiveCheck&&) = default;
  ArchiveCheck& operator=(ArchiveCheck&&) = default;

  std::string path;
  uint64_t fileSize = 0;
  bool sealed = false;
  bool passwordGiven = false;

  // Header.
  RegionState header = RegionState::Unchecked;
  std::string headerProblem;
  std::array<uint8_t, HeaderSize> storedHeader{};
  MainHeader effective;  // the header used for the rest: stored, or mended when the header was rebuilt
  std::optional<MendedHeader> mended;

  // Footer.
  RegionState footer = RegionState::Unchecked;
  std::string footerProblem;
  uint64_t expectedSize = 0;  // from the header and the metadata parity's length; 0 when unknown

  // Data parity (single container with FECScheme 1).
  RegionState dataParity = RegionState::Absent;
  std::string dataParityProblem;
  FECDecodeStats dataStats;
  bool dataNeededErasures = false;  // corrections were made with the failing files' ranges as erasures
  std::vector<DataRange> erasures;  // the failing files' stored ranges (unsealed per-file blocks only)
  // Every erasure the data pass was given: `erasures` and the runs of zeros in the data block (AddZeroRuns).
  std::vector<DataRange> dataErasures;
  // What the pass changes in the data block and its parity, when the check was asked to keep it and it fit the
  // budget (then dataCorrectionsKept is set and the pieces are all of them, in the order the pass gave them).
  std::vector<CorrectedPiece> dataCorrections;
  bool dataCorrectionsKept = false;
  // Every file checks out but the parity disagrees with the data block: the parity is what is damaged, and a repair
  // makes it again from the data instead of applying the pass's corrections.
  bool dataParityStale = false;

  // Index.
  RegionState index = RegionState::Unchecked;
  std::string indexProblem;
  std::optional<OpenedIndex> opened;

  // Metadata parity.
  RegionState metadataParity = RegionState::Absent;
  std::string metadataParityProblem;
  FECDecodeStats metadataStats;
  // The form and level its syndromes fit (or, when they fit none, the one the region's length gives) and its length;
  // unset when there is no parity or nothing could be decided.
  std::optional<MetadataForm> metadataForm;
  uint8_t metadataLevel = 0;
  uint64_t metadataLength = 0;
  // The region's length is the stored form's at the writer's level: a damaged index block is the parity's to rebuild.
  bool storedFormLength = false;
  // The index block as stored, rebuilt from the metadata parity (written at the effective FileIndexOffset).
  std::optional<Bytes> mendedIndex;

  // Files.
  bool filesChecked = false;
  size_t files = 0;
  std::vector<FileDamage> damagedFiles;
  // Every file in order, intact ones included: its first record (in `opened`) and, when damaged, its place in
  // damagedFiles plus one (0: intact). Small, as there may be millions.
  struct FileOutcome {
    const FileEntry* first = nullptr;
    size_t damage = 0;
  };
  std::vector<FileOutcome> fileResults;
  std::vector<std::string> missingBlocks;

  bool Intact() const;
  // True when a repair can be tried: everything damaged is marked repairable.
  bool Repairable() const;
  // Why not, in one sentence (valid when !Intact() && !Repairable()).
  std::string Obstacle() const;
};

// Checks the container at `path`. Damage is in the result; the check fails when the file can't be opened or read,
// a scratch file can't be made, or memory runs out. Scratch files for large blocks go to `scratchDir`. A split set's data-block files are named after
// `blockNaming` (empty: `path`), so that a repaired copy of an index container is checked with the set's blocks.
// `progress`, when set, counts the files' bytes as they are checked. Up to `correctionBudget` bytes
// of the data block's corrections are kept for a repair (dataCorrections); none by default. The spill threshold and
// the parity kernel are `env`'s.
Result<ArchiveCheck> CheckArchive(const std::string& path, std::string_view password, const std::string& scratchDir,
                                  const std::string& blockNaming = "", ProgressMeter* progress = nullptr,
                                  uint64_t correctionBudget = 0, const Environment& env = ProgramEnvironment());

// The same check as far as opening the index needs: header, footer, index and metadata parity, with a header or
// index block the metadata parity rebuilds opened from the rebuilt bytes (`opened`, under `effective`). No file is
// checked and the data parity is not decoded (filesChecked stays false, the data parity's state is its geometry's).
Result<ArchiveCheck> CheckArchiveIndex(const std::string& path, std::string_view password,
                                       const Environment& env = ProgramEnvironment());

}  // namespace qarc
