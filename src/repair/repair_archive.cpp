#include "repair/repair_archive.h"

#include <algorithm>

#include "base/fs.h"
#include "base/memory.h"
#include "base/quote.h"
#include "format/container.h"
#include "protect/fec_file.h"
#include "protect/fec_repair.h"
#include "protect/fec_stream.h"
#include "reader/archive_check.h"

namespace qarc {
namespace {

constexpr uint32_t kContainerMode = 0666;

class Repairer {
 public:
  Repairer(const ArchiveCheck& c, fs::File& copy, ParityKernel kernel, std::ostream& out)
      : c_(c), copy_(copy), kernel_(kernel), out_(out) {}

  Status Run() {
    const MainHeader& h = c_.effective;
    if (c_.mended) {
      if (auto s = copy_.WriteAt(0, c_.mended->bytes); !s) return s;
      out_ << "Header: rebuilt from the metadata parity.\n";
      if (!c_.mended->timeNote.empty()) out_ << "Header: " << c_.mended->timeNote << ".\n";
    }
    if (c_.mendedIndex) {
      if (auto s = copy_.WriteAt(h.FileIndexOffset, *c_.mendedIndex); !s) return s;
      out_ << "Index block: rebuilt from the metadata parity.\n";
    }
    if (c_.dataParity == RegionState::Repairable)
      if (auto s = repairData(h); !s) return s;
    const bool parity = ParitySchemeOf(h) == ParityScheme::ReedSolomon;
    const std::optional<ContainerTail> tail = TailFor(h, parity ? c_.metadataLength : 0);
    // The check finds the footer damaged when the header's regions overflow: no repair comes this far then.
    if (!tail && (c_.metadataParity == RegionState::Repairable || c_.footer == RegionState::Repairable))
      return Fail("the header's regions overflow");
    if (c_.metadataParity == RegionState::Repairable) {
      std::array<uint8_t, HeaderSize> header{};
      if (auto s = copy_.ReadExactAt(0, header); !s) return s;
      Bytes index;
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
    if (c_.footer == RegionState::Repairable) {
      if (auto s = copy_.WriteAt(tail->footerOffset, tail->footer.Encode()); !s) return s;
      out_ << "Footer: rebuilt from the header and the file size.\n";
    }
    return Ok();
  }

 private:
  Status repairData(const MainHeader& h) {
    auto extent = DataBlockExtent(h);
    if (!extent) return Forward(extent);
    const uint64_t dataAt = extent->offset, parityAt = h.FECDataOffset, length = extent->length;
    fs::File& copy = copy_;
    if (!c_.dataParityStale && c_.dataStats.Repairable() && c_.dataCorrectionsKept) {
      // The check's pass kept what it changes: the copy holds the same bytes it read, so they are written as they
      // are instead of decoding the block again.
      for (const CorrectedPiece& piece : c_.dataCorrections)
        if (auto s = copy.WriteAt((piece.parity ? parityAt : dataAt) + piece.offset, piece.bytes); !s) return s;
      reportCorrections(c_.dataStats);
      return Ok();
    }
    const FECStreams streams = FileFECStreams(copy, dataAt, parityAt, /*correct=*/true);
    if (!c_.dataParityStale) {
      // The same decoding as the check's, erasures included, so the same bytes change.
      auto stats = DecodeFEC(length, h.FECLevel, streams, c_.erasures, kernel_);
      if (!stats) return Forward(stats);
      reportCorrections(*stats);
      return Ok();
    }
    // The data block is intact (every file checked out): its parity is made again.
    if (auto s = CreateFECStream(length, h.FECLevel, streams.readData, streams.writeParity, kernel_); !s) return s;
    out_ << "Data parity: made again from the intact data block.\n";
    return Ok();
  }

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

}  // namespace

Result<RepairOutcome> RepairArchive(const std::string& archivePath, const std::string& outputPath,
                                    std::string_view password, std::ostream& out, ProgressMeter* progress,
                                    uint64_t correctionBudget, const Environment& env) {
  const std::string shown = PrintableOrQuoted(archivePath);
  out << "Repairing archive: " << shown << '\n';
  out.flush();
  const std::string scratchDir = fs::Dir(outputPath);
  auto check = CheckArchive(archivePath, password, scratchDir, "", progress, correctionBudget, env);
  if (!check) return Forward(check);
  if (check->Intact()) {
    out << "Nothing to repair: " << shown << " is intact"
        << (check->filesChecked ? "" : " as far as it can be checked without the password") << ".\n";
    return RepairOutcome::NothingToRepair;
  }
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
  const uint64_t keep = check->expectedSize > 0 ? std::min(size, check->expectedSize) : size;
  if (auto s = fs::CopyRange(*source, 0, keep, copy->file()); !s) return Forward(s);
  Repairer repairer(*check, copy->file(), env.parityKernel, out);
  if (auto s = GuardAllocation([&] { return repairer.Run(); }); !s) return Forward(s);

  out << "Verifying repaired archive...\n";
  out.flush();
  auto verified = CheckArchive(copy->tempPath(), password, scratchDir, archivePath, progress, 0, env);
  if (!verified) return Forward(verified);
  if (!verified->Intact() || !verified->filesChecked) {
    std::string why = "the repaired copy does not pass the test";
    if (!verified->damagedFiles.empty())
      why += " (" + std::to_string(verified->damagedFiles.size()) + " file(s) still damaged)";
    out << "Not repairable: " << why << ".\n";
    return RepairOutcome::NotRepairable;
  }
  if (auto s = copy->Commit(); !s) return Forward(s);
  out << "Repaired archive written: " << PrintableOrQuoted(outputPath) << '\n';
  return RepairOutcome::Repaired;
}

}  // namespace qarc
