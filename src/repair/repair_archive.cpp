/*
 * Writes a repaired copy of a container or of a whole split set. RepairArchive chooses the way: a
 * recovery set with a member that is not intact goes to repairFromRecovery, and anything else goes
 * through CheckArchive. A repairable archive is copied to a temporary file, which a Repairer mends
 * in place from the findings in the ArchiveCheck. The mended copy is then checked afresh, and only
 * a pass leads to the Commit that gives it the output name.
 */
#include "repair/repair_archive.h"

#include <algorithm>

#include "base/fs.h"
#include "base/memory.h"
#include "base/quote.h"
#include "format/container.h"
#include "format/recovery_set.h"
#include "protect/fec_file.h"
#include "protect/fec_repair.h"
#include "protect/fec_stream.h"
#include "reader/archive_check.h"

namespace qarc {
namespace {

constexpr uint32_t kContainerMode = 0666;
// Recovery files get this mode too; only the index container of a set takes the other one.
constexpr uint32_t kBlockMode = 0644;

// Mends the copy in place, one region after another. The order in Run matters, since the metadata
// parity is made from the header and index read back from the copy. It holds references to the
// check and the copy, so both must outlive it.
class Repairer {
 public:
  Repairer(const ArchiveCheck& c, fs::File& copy, ParityKernel kernel, std::ostream& out)
      : c_(c), copy_(copy), kernel_(kernel), out_(out) {}

  Status Run() {
    // Offsets come from the header the check settled on, not from the copy's bytes, which may
    // still be damaged.
    const MainHeader& h = c_.effective;
    if (c_.mended) {
      if (auto s = copy_.WriteAt(0, c_.mended->bytes); !s) return s;
      out_ << "Header: rebuilt from the metadata parity.\n";
      if (!c_.mended->timeNote.empty()) out_ << "Header: " << c_.mended->timeNote << ".\n";
    }
    // Must come before the metadata parity is made, which reads a stored index back from the copy.
    if (c_.mendedIndex) {
      if (auto s = copy_.WriteAt(h.FileIndexOffset, *c_.mendedIndex); !s) return s;
      out_ << "Index block: rebuilt from the metadata parity.\n";
    }
    if (c_.dataParity == RegionState::Repairable)
      if (auto s = repairData(h); !s) return s;
    const bool parity = ParitySchemeOf(h) == ParityScheme::ReedSolomon;
    // An archive without Reed-Solomon parity has no metadata parity, so its tail is laid out with
    // length 0 for it.
    const std::optional<ContainerTail> tail = TailFor(h, parity ? c_.metadataLength : 0);
    // The check finds the footer damaged when the header's regions overflow: no repair comes this far then.
    if (!tail && (c_.metadataParity == RegionState::Repairable || c_.footer == RegionState::Repairable))
      return Fail("the header's regions overflow");
    if (c_.metadataParity == RegionState::Repairable) {
      // Read back after any rebuilt header was written, so the new parity covers the header the
      // copy really has.
      std::array<uint8_t, HeaderSize> header{};
      if (auto s = copy_.ReadExactAt(0, header); !s) return s;
      Bytes index;
      // In the Stored form the parity covers the index bytes as they lie in the file; otherwise it
      // covers the opened plain index, and nothing is read here.
      if (c_.metadataForm == MetadataForm::Stored) {
        if (auto s = TryResize(index, h.FileIndexLength); !s) return s;
        if (auto s = copy_.ReadExactAt(h.FileIndexOffset, index); !s) return s;
      }
      auto made = MakeMetadataParity(header, c_.metadataForm == MetadataForm::Stored ? ByteSpan(index)
                                                                                    : ByteSpan(c_.opened->plain),
                                     c_.metadataLevel, kernel_);
      if (!made) return Forward(made);
      if (auto s = copy_.WriteAt(tail->metadataParity.offset, *made); !s) return s;
      out_ << "Metadata parity: made again from the header and the index.\n";
    }
    // Both the footer's place and its contents come from the computed tail; nothing of the old
    // footer is used.
    if (c_.footer == RegionState::Repairable) {
      if (auto s = copy_.WriteAt(tail->footerOffset, tail->footer.Encode()); !s) return s;
      out_ << "Footer: rebuilt from the header and the file size.\n";
    }
    return Ok();
  }

 private:
  // Takes one of three ways: write the corrections the check kept, decode again in the copy, or
  // make the parity anew. dataParityStale decides the direction: stale parity must not correct the
  // data, since decoding against it could change good bytes.
  Status repairData(const MainHeader& h) {
    auto extent = DataBlockExtent(h);
    if (!extent) return Forward(extent);
    const uint64_t dataAt = extent->offset, parityAt = h.FECDataOffset, length = extent->length;
    fs::File& copy = copy_;
    // Without kept corrections, as when they exceed the budget, the block is decoded again below.
    // A piece's offset counts from the start of its own block: with dataAt 100, a data piece at
    // offset 20 is written at byte 120 of the copy.
    if (!c_.dataParityStale && c_.dataStats.Repairable() && c_.dataCorrectionsKept) {
      // The check's pass kept what it changes: the copy holds the same bytes it read, so they are written as they
      // are instead of decoding the block again.
      for (const CorrectedPiece& piece : c_.dataCorrections)
        if (auto s = copy.WriteAt((piece.parity ? parityAt : dataAt) + piece.offset, piece.bytes); !s) return s;
      reportCorrections(c_.dataStats);
      return Ok();
    }
    // With correct set, decoding writes its corrections straight into the copy. The same streams
    // serve to make the parity again further down.
    const FECStreams streams = FileFECStreams(copy, dataAt, parityAt, /*correct=*/true);
    if (!c_.dataParityStale) {
      // The same decoding as the check's, erasures included, so the same bytes change.
      auto stats = DecodeFEC(length, h.FECLevel, streams, c_.dataErasures, kernel_);
      if (!stats) return Forward(stats);
      reportCorrections(*stats);
      return Ok();
    }
    // The data block is intact (every file checked out): its parity is made again.
    if (auto s = CreateFECStream(length, h.FECLevel, streams.readData, streams.writeParity, kernel_); !s) return s;
    out_ << "Data parity: made again from the intact data block.\n";
    return Ok();
  }

  // A part with no corrected bytes gets no line, so parity-only damage never claims that data was
  // changed.
  void reportCorrections(const FECDecodeStats& stats) {
    if (stats.correctedDataBytes > 0)
      out_ << "Data block: corrected " << stats.correctedDataBytes << " byte(s) in " << stats.dirtyColumns
           << " column(s)" << (c_.dataNeededErasures ? ", located by the damaged files" : "") << ".\n";
    if (stats.correctedParityBytes > 0) out_ << "Data parity: corrected " << stats.correctedParityBytes << " byte(s).\n";
  }

  const ArchiveCheck& c_;
  fs::File& copy_;
  const ParityKernel kernel_;
  std::ostream& out_;
};

// The whole set under `outputPath` (its index container, data-block files "%s%d" and recovery files): intact files
// copied, damaged and missing ones rebuilt from the recovery files, each verified stretch by stretch and whole against
// the table's CRC-32s, so the new set equals the set as written byte for byte. Every file is finished under a
// temporary name first; the index container is renamed last.
Result<RepairOutcome> repairFromRecovery(const RecoveryCheck& set, const std::string& outputPath, std::ostream& out) {
  for (const std::string& w : set.warnings) out << w << '\n';
  if (!set.Repairable()) {
    out << "Not repairable: " << PrintableOrQuoted(set.obstacle) << ".\n";
    return RepairOutcome::NotRepairable;
  }
  // files[m] belongs to set.members[m]; the rebuild callback and the commit loops rely on the two
  // staying in step.
  std::vector<fs::AtomicFile> files;
  const std::vector<size_t> damaged = set.Damaged();
  for (size_t m = 0; m < set.members.size(); ++m) {
    const MemberHealth& health = set.members[m];
    // The recovery flag is tested first because shards[m] exists only for the set's own files.
    // With 3 shards and 2 recovery files, members 3 and 4 would index past the table.
    const bool index = !health.recovery && set.table.shards[m].kind == ShardKind::IndexContainer;
    auto file = fs::AtomicFile::Create(MemberPath(outputPath, set.table, health.recovery, health.index),
                                       index ? kContainerMode : kBlockMode);
    if (!file) return Forward(file);
    // Members in another state start as empty files, which RebuildMembers fills.
    if (health.state == MemberState::Intact) {
      uint64_t size = 0;
      auto source = fs::OpenRegular(health.path, size);
      if (!source) return Forward(source);
      if (auto s = fs::CopyRange(*source, 0, size, file->file()); !s) return Forward(s);
    }
    files.push_back(std::move(*file));
  }
  // A null pointer marks a member that needs no writing. The addresses stay valid because the
  // vector no longer grows.
  auto rebuilt = RebuildMembers(set, [&](size_t m) -> fs::File* {
    return set.members[m].state == MemberState::Intact ? nullptr : &files[m].file();
  });
  // A failed rebuild is reported as a refusal, not as an error, and returns before any file is
  // committed.
  if (!rebuilt) {
    out << "Not repairable: " << PrintableOrQuoted(rebuilt.error().message()) << ".\n";
    return RepairOutcome::NotRepairable;
  }
  std::string names;
  for (size_t m : damaged) names += (names.empty() ? "" : ", ") + PrintableOrQuoted(set.members[m].path);
  out << "Rebuilt from the recovery files: " << names << ".\n";
  size_t indexFile = 0;
  // Every file is closed before the first rename, so a write failure that shows up on closing
  // stops the run while no output name has been touched.
  for (size_t m = 0; m < files.size(); ++m) {
    if (auto s = files[m].Close(); !s) return Forward(s);
    if (!set.members[m].recovery && set.table.shards[m].kind == ShardKind::IndexContainer) indexFile = m;
  }
  // If one of these renames fails, no new index container appears that would refer to an
  // incomplete set.
  for (size_t m = 0; m < files.size(); ++m)
    if (m != indexFile)
      if (auto s = files[m].Commit(); !s) return Forward(s);
  if (auto s = files[indexFile].Commit(); !s) return Forward(s);
  out << "Repaired set written: " << PrintableOrQuoted(outputPath) << " (" << set.table.shards.size()
      << " file(s) and " << set.table.recovery.size() << " recovery file(s))\n";
  return RepairOutcome::Repaired;
}

}  // namespace

Result<RepairOutcome> RepairArchive(const std::string& archivePath, const std::string& outputPath,
                                    std::string_view password, std::ostream& out, ProgressMeter* progress,
                                    uint64_t correctionBudget, const Environment& env) {
  const std::string shown = PrintableOrQuoted(archivePath);
  out << "Repairing archive: " << shown << '\n';
  out.flush();
  // A split set with recovery files whose files are not all intact is rebuilt from them, whole.
  auto recovery = CheckRecoverySet(archivePath);
  if (!recovery) return Forward(recovery);
  // An intact set falls through to the ordinary check, since the archive may have damage of its
  // own to report.
  if (*recovery && !(*recovery)->Intact())
    return GuardAllocation([&] { return repairFromRecovery(**recovery, outputPath, out); });
  const std::string scratchDir = fs::Dir(outputPath);
  auto check = CheckArchive(archivePath, password, scratchDir, "", progress, correctionBudget, env);
  if (!check) return Forward(check);
  // Also true for a sealed archive opened without its password when nothing checked was damaged;
  // the message then states that limit.
  if (check->Intact()) {
    out << "Nothing to repair: " << shown << " is intact"
        << (check->filesChecked ? "" : " as far as it can be checked without the password") << ".\n";
    return RepairOutcome::NothingToRepair;
  }
  // Asked before Repairable(), because the final check demands opened files and could not pass
  // without the password.
  if (check->sealed && password.empty()) {
    out << "Not repairable without the password: a repair of a sealed archive is verified by opening its files.\n";
    return RepairOutcome::NotRepairable;
  }
  if (!check->Repairable()) {
    out << "Not repairable: " << PrintableOrQuoted(check->Obstacle()) << ".\n";
    return RepairOutcome::NotRepairable;
  }

  uint64_t size = 0;
  auto source = fs::OpenRegular(archivePath, size);
  if (!source) return Forward(source);
  auto copy = fs::AtomicFile::Create(outputPath, kContainerMode);
  if (!copy) return Forward(copy);
  // Drops bytes beyond the expected size: of 1050 bytes with 1000 expected, 1000 are copied. A
  // file cut to 900 is copied whole, and the Repairer writes the regions it lacks. An expected
  // size of 0 sets no limit.
  const uint64_t keep = check->expectedSize > 0 ? std::min(size, check->expectedSize) : size;
  if (auto s = fs::CopyRange(*source, 0, keep, copy->file()); !s) return Forward(s);
  Repairer repairer(*check, copy->file(), env.parityKernel, out);
  if (auto s = GuardAllocation([&] { return repairer.Run(); }); !s) return Forward(s);

  out << "Verifying repaired archive...\n";
  out.flush();
  // Reads the temporary file itself, with no correction budget because no further repair follows.
  auto verified = CheckArchive(copy->tempPath(), password, scratchDir, archivePath, progress, 0, env);
  if (!verified) return Forward(verified);
  // Intact alone is not enough: the parity may have just been made from this same data, so the
  // files must have been opened and checked as well.
  if (!verified->Intact() || !verified->filesChecked) {
    std::string why = "the repaired copy does not pass the test";
    if (!verified->damagedFiles.empty())
      why += " (" + std::to_string(verified->damagedFiles.size()) + " file(s) still damaged)";
    out << "Not repairable: " << why << ".\n";
    return RepairOutcome::NotRepairable;
  }
  // The refusals above return without reaching this, so nothing appears under the output name
  // unless the copy has passed.
  if (auto s = copy->Commit(); !s) return Forward(s);
  out << "Repaired archive written: " << PrintableOrQuoted(outputPath) << '\n';
  return RepairOutcome::Repaired;
}

}  // namespace qarc
