#include "reader/archive_check.h"

#include <algorithm>
#include <optional>
#include <set>
#include <stop_token>

#include "base/bytes.h"
#include "base/fs.h"
#include "base/memory.h"
#include "base/workers.h"
#include "protect/fec.h"
#include "protect/fec_file.h"
#include "protect/fec_stream.h"
#include "reader/file_check.h"
#include "reader/file_groups.h"

namespace qarc {
namespace {

// A failure that is the archive's damage: damaged bytes or fields (Corrupt), a seal's tag that does not verify
// (Authentication: a wrong password reads as damage of what it opens) and, for a file, a data-block file of a split
// set that is missing (NotFound). Anything else (the platform refusing a read or a scratch file, memory running
// out) is a fault of the run, which fails the check instead of being counted.
bool fileDamage(const Error& e) { return e.IsDamage() || e.kind() == ErrorKind::NotFound; }

std::string parityText(const FECDecodeStats& s) {
  return std::to_string(s.damagedShards.count()) + " damaged shard(s) in " + std::to_string(s.dirtyColumns) +
         " column(s)";
}

class Checker {
 public:
  Checker(ArchiveCheck& c, fs::File& file, std::string_view password, const std::string& scratchDir,
          std::string blockNaming, ProgressMeter* progress, uint64_t correctionBudget, const Environment& env,
          bool indexOnly = false)
      : c_(c), file_(file), password_(password), scratchDir_(scratchDir), blockNaming_(std::move(blockNaming)),
        progress_(progress), correctionBudget_(correctionBudget), env_(env), indexOnly_(indexOnly) {}

  Status Run() {
    if (c_.fileSize < HeaderSize) {
      c_.header = RegionState::Damaged;
      c_.headerProblem = "the file holds only " + std::to_string(c_.fileSize) + " bytes";
      return Ok();
    }
    auto container = ReadContainer(file_);
    if (!container) return Forward(container);
    container_ = *container;
    const ContainerChecks& checks = container->checks;
    c_.storedHeader = container->storedHeader;
    c_.effective = container->header;
    c_.sealed = IsSealed(c_.effective);
    c_.header = checks.magic && checks.headerChecksum ? RegionState::Ok : RegionState::Damaged;
    if (!checks.magic) c_.headerProblem = "invalid header magic number";
    else if (!checks.headerChecksum) c_.headerProblem = "header checksum mismatch";
    if (c_.header == RegionState::Ok) {
      c_.headerProblem = schemeProblem(c_.effective);
      if (!c_.headerProblem.empty()) c_.header = RegionState::Damaged;
    }
    footer_ = container->footer;
    footerPresent_ = checks.footerPresent && checks.footerMagic;
    footerSound_ = checks.FooterSound();

    if (c_.header == RegionState::Ok) {
      if (auto s = checkDataParity(); !s) return s;
      if (auto s = openIndex(); !s) return s;
      if (auto s = checkMetadataParity(); !s) return s;
    } else {
      // The header is rebuilt first: the index is sought where the footer places it.
      if (footerSound_) {
        c_.effective.FileIndexOffset = footer_.MainIndexOffset;
        c_.effective.FileIndexLength = footer_.MainIndexLength;
      }
      if (auto s = openIndex(); !s) return s;
      if (auto s = checkMetadataParity(); !s) return s;
      if (c_.header == RegionState::Repairable)
        if (auto s = checkDataParity(); !s) return s;
    }
    checkFooter();
    if (indexOnly_) return Ok();
    if (auto s = checkFiles(); !s) return s;
    return Ok();
  }

 private:
  // Parity fields that contradict the scheme: the header is damaged even when its checksum holds. A level beyond
  // the format's would be decoded as a code of up to 254 parity shards; without parity the data parity's length is
  // 0, and any other value would place the container's end far beyond the file, as a cut tail to be filled.
  static std::string schemeProblem(const MainHeader& h) {
    if (isSplit(h)) return "";
    if (ParitySchemeOf(h) == ParityScheme::ReedSolomon) {
      if (h.FECLevel <= kMaxFECLevel) return "";
      return "FECLevel " + std::to_string(h.FECLevel) + " lies outside 0-" + std::to_string(kMaxFECLevel);
    }
    if (h.FECDataLength == 0) return "";
    return "FECDataLength is " + std::to_string(h.FECDataLength) + " without parity";
  }

  bool single() const { return !isSplit(c_.effective); }
  bool headerUsable() const { return c_.header == RegionState::Ok || c_.header == RegionState::Repairable; }

  Status openIndex() {
    if (c_.sealed && password_.empty()) {
      c_.index = RegionState::Unchecked;
      c_.indexProblem = "sealed; no password given";
      return Ok();
    }
    // The decoded bytes are not kept: only a metadata parity of the older form covers them, and it is read only
    // when no parity of the stored form fits (decodeMetadata decodes them again then).
    auto opened = openIndexBlock(file_, c_.effective, password_, /*keepPlain=*/false);
    if (!opened) {
      if (!opened.error().IsDamage()) return Forward(opened);
      c_.index = RegionState::Damaged;
      c_.indexProblem = opened.error().message();
      return Ok();
    }
    c_.index = RegionState::Ok;
    c_.opened.emplace(std::move(*opened));
    return Ok();
  }

  // One reading of the metadata parity: which form, at which level, where its index and the parity lie.
  struct MetadataReading {
    MetadataForm form = MetadataForm::Stored;
    uint8_t level = 0;
    Region index;         // the stored index block (Stored form)
    Region parity;
    bool fromLayout = false;  // the length comes from the footer or the file size, not from the writer's rule
  };

  // The readings worth decoding. While the header is sound its regions place the index and the parity; otherwise
  // the stored header's and the footer's fields are both tried (damage rarely hits the same field of both), and the
  // end of each index block found so (where an index container's parity begins). The parity's length comes from
  // the footer, from the file size (the footer follows the parity) or, while the header is sound, from the writer's
  // rule (a cut tail); the level from that length. The older form covers the decoded index at level 10.
  std::vector<MetadataReading> metadataReadings() const {
    std::vector<MetadataReading> out;
    std::vector<Region> indexes;
    std::vector<uint64_t> offsets;
    // A damaged field may name most of the file: no longer block than an index can be stored in is read.
    auto addIndex = [&, most = MaxStoredIndexSize()](Region r) {
      if (r.Within(c_.fileSize) && r.length <= most && std::find(indexes.begin(), indexes.end(), r) == indexes.end())
        indexes.push_back(r);
    };
    auto addOffset = [&](std::optional<uint64_t> at) {
      if (at && *at <= c_.fileSize && std::find(offsets.begin(), offsets.end(), *at) == offsets.end())
        offsets.push_back(*at);
    };
    if (c_.header == RegionState::Ok) {
      if (ParitySchemeOf(c_.effective) != ParityScheme::ReedSolomon) return out;
      addIndex({c_.effective.FileIndexOffset, c_.effective.FileIndexLength});
      // A place that overflows lies past the end of any file: the parity reads as cut off.
      offsets.push_back(MetadataParityOffset(c_.effective).value_or(UINT64_MAX));
    } else {
      const MainHeader& stored = container_.header;
      if (footerPresent_) {
        addIndex({footer_.MainIndexOffset, footer_.MainIndexLength});
        addOffset(footer_.MetadataFECBlockOffset);
      }
      addIndex({stored.FileIndexOffset, stored.FileIndexLength});
      addOffset(MetadataParityOffset(stored));
      // An index container's parity follows its index block.
      for (const Region& index : std::vector<Region>(indexes)) addOffset(index.End());
    }
    const uint8_t ruleLevel = MetadataParityLevelFor(c_.effective.FECLevel);
    for (const Region& index : indexes) {
      for (uint64_t at : offsets) {
        std::vector<std::pair<uint64_t, bool>> lengths;
        if (footerPresent_) lengths.push_back({footer_.MetadataFECBlockLength, true});
        const bool tail = at <= c_.fileSize && c_.fileSize - at >= FooterSize;
        if (tail) lengths.push_back({c_.fileSize - FooterSize - at, true});
        // The writer's rule stands in for a tail that is cut off or a footer that is damaged, while the header is
        // sound.
        const bool tailSound = tail && footerSound_ && footer_.MetadataFECBlockLength == c_.fileSize - FooterSize - at;
        if (c_.header == RegionState::Ok && !tailSound)
          lengths.push_back({MetadataParityLength(index.length, ruleLevel), false});
        for (auto [length, fromLayout] : lengths) {
          auto level = MetadataParityLevelOf(index.length, length);
          if (!level) continue;
          MetadataReading r{MetadataForm::Stored, *level, index, {at, length}, fromLayout};
          bool known = false;
          for (const MetadataReading& o : out)
            known = known || (o.level == r.level && o.index == r.index && o.parity == r.parity);
          if (!known) out.push_back(r);
        }
      }
    }
    if (c_.opened && !offsets.empty()) {
      const uint64_t length = MetadataParityLength(c_.opened->plainSize, kPlainMetadataParityLevel);
      out.push_back({MetadataForm::Plain, kPlainMetadataParityLevel, {}, {offsets.front(), length}, true});
    }
    return out;
  }

  // What decoding one reading gave.
  struct MetadataFit {
    MetadataReading reading;
    FECDecodeStats stats;
    Bytes covered;      // corrected
    Bytes storedIndex;  // the index block as the file holds it (Stored form)
    bool indexTouched = false;
    bool headerTouched = false;
    bool cut = false;
  };

  Result<MetadataFit> decodeMetadata(const MetadataReading& r) {
    MetadataFit fit;
    fit.reading = r;
    Bytes stored;
    if (r.form == MetadataForm::Stored) {
      if (auto s = TryResize(stored, r.index.length); !s) return Forward(s);
      if (auto s = file_.ReadExactAt(r.index.offset, stored); !s) return Forward(s);
    }
    // The older form covers the decoded index, which the opening did not keep: it is decoded again, and kept for a
    // repair that makes such a parity again.
    if (r.form == MetadataForm::Plain && c_.opened->plain.size() != c_.opened->plainSize) {
      auto again = openIndexBlock(file_, c_.effective, password_, /*keepPlain=*/true);
      if (!again) return Forward(again);
      c_.opened->plain = std::move(again->plain);
    }
    auto covered = MetadataToProtect(c_.storedHeader, r.form == MetadataForm::Stored ? ByteSpan(stored)
                                                                                     : ByteSpan(c_.opened->plain));
    if (!covered) return Forward(covered);
    fit.covered = std::move(*covered);
    fit.storedIndex = std::move(stored);
    Bytes parity;
    if (auto s = TryResize(parity, r.parity.length); !s) return Forward(s);
    fit.cut = !r.parity.Within(c_.fileSize);
    if (auto s = ReadZeroPadded(file_, r.parity.offset, parity); !s) return Forward(s);
    const Bytes before = fit.covered;
    std::vector<DataRange> erasures;
    if (c_.header != RegionState::Ok) erasures.push_back({0, HeaderSize});
    AddZeroRuns(fit.covered, 0, erasures);  // sectors that read back as zeros
    auto stats = DecodeFECInMemory(fit.covered, parity, r.level, true, erasures, env_.parityKernel);
    if (!stats) return Forward(stats);
    fit.stats = *stats;
    fit.indexTouched = !std::equal(before.begin() + HeaderSize, before.end(), fit.covered.begin() + HeaderSize);
    fit.headerTouched = !std::equal(before.begin(), before.begin() + HeaderSize, fit.covered.begin());
    return fit;
  }

  // Whether a fit's corrections hold together: an index that opened is not changed, and a rebuilt header places
  // the index and the parity where this reading found them.
  bool fitHolds(const MetadataFit& fit) const {
    if (!fit.stats.Repairable()) return false;
    if (fit.indexTouched && (fit.reading.form == MetadataForm::Plain || c_.index == RegionState::Ok)) return false;
    if (!fit.headerTouched && c_.header == RegionState::Ok) return true;
    std::array<uint8_t, HeaderSize> bytes{};
    std::copy_n(fit.covered.begin(), HeaderSize, bytes.begin());
    const MainHeader h = *MainHeader::Decode(bytes);
    if (h.MagicNumber != kHeaderMagic) return false;
    if (MetadataParityOffset(h) != fit.reading.parity.offset) return false;
    return fit.reading.form == MetadataForm::Plain ||
           Region{h.FileIndexOffset, h.FileIndexLength} == fit.reading.index;
  }

  Status checkMetadataParity() {
    // A header whose checksum holds and that names no parity has none: only the values of its fields are in question.
    if (container_.checks.magic && container_.checks.headerChecksum &&
        ParitySchemeOf(c_.effective) == ParityScheme::None)
      return noMetadataReading();
    const std::vector<MetadataReading> readings = metadataReadings();
    // The region's length is the writer's at its level: the parity is of the stored form (another level fitting
    // the length may be a coincidence of an older container's).
    const uint8_t ruleLevel = MetadataParityLevelFor(c_.effective.FECLevel);
    for (const MetadataReading& r : readings)
      c_.storedFormLength = c_.storedFormLength || (r.fromLayout && r.form == MetadataForm::Stored && r.level == ruleLevel);
    std::optional<MetadataFit> best;
    std::optional<std::pair<uint8_t, FECDecodeStats>> failed;  // the first reading that did not hold: level, stats
    for (const MetadataReading& r : readings) {
      auto fit = decodeMetadata(r);
      if (!fit) return Forward(fit);
      if (!fitHolds(*fit)) {
        if (!failed && r.fromLayout) failed.emplace(r.level, fit->stats);
        continue;
      }
      if (!best || fit->stats.CorrectedBytes() < best->stats.CorrectedBytes()) best = std::move(*fit);
      if (best->stats.Clean()) break;
    }
    if (best) return takeMetadataFit(std::move(*best));

    // No reading fits: say why, and take the form a parity made again would have.
    if (readings.empty()) return noMetadataReading();
    const MetadataReading& remade = remadeReading(readings);
    c_.metadataForm = remade.form;
    c_.metadataLevel = remade.level;
    c_.metadataLength = remade.parity.length;
    if (c_.header == RegionState::Ok && c_.index == RegionState::Ok) {
      // Header and index are sound: the parity itself is damaged, and is made again from them.
      c_.metadataParity = RegionState::Repairable;
      c_.metadataParityProblem = remade.parity.Within(c_.fileSize) ? "damaged beyond correction" : "cut off";
      return Ok();
    }
    if (!c_.storedFormLength && c_.index != RegionState::Ok) {
      // Likely the older form, which is read over the decoded index.
      c_.metadataForm.reset();
      return noMetadataReading();
    }
    c_.metadataParity = RegionState::Damaged;
    c_.metadataParityProblem = failed ? UncorrectableText(failed->second, failed->first)
                                      : std::string("it fits neither the header nor the index block");
    if (c_.header != RegionState::Ok) c_.headerProblem += "; the metadata parity cannot rebuild it";
    return Ok();
  }

  // Why the metadata parity could not be read at all.
  Status noMetadataReading() {
    if (c_.header == RegionState::Damaged) {
      if (c_.index == RegionState::Unchecked) c_.headerProblem += "; rebuilding it needs the password";
      else if (c_.index == RegionState::Damaged) c_.headerProblem += "; rebuilding it needs the index";
      else c_.headerProblem += "; there is no metadata parity to rebuild it";
    } else if (ParitySchemeOf(c_.effective) == ParityScheme::ReedSolomon) {
      c_.metadataParity = RegionState::Unchecked;
      c_.metadataParityProblem =
          c_.index == RegionState::Unchecked ? "sealed; no password given" : "the index cannot be read";
    }
    return Ok();
  }

  // The reading a metadata parity made again follows: the stored form where the region's length gives its level,
  // else the older form where its length is the region's (an older container keeps its form), else the stored form
  // at the writer's level.
  const MetadataReading& remadeReading(const std::vector<MetadataReading>& readings) const {
    const MetadataReading* rule = &readings.front();
    for (const MetadataReading& r : readings)
      if (r.form == MetadataForm::Stored && r.fromLayout) return r;
    for (const MetadataReading& r : readings) {
      if (r.form == MetadataForm::Stored) rule = &r;
      const bool tail = r.parity.Within(c_.fileSize) && c_.fileSize - r.parity.End() == FooterSize;
      if (r.form == MetadataForm::Plain && (tail || (footerPresent_ && footer_.MetadataFECBlockLength == r.parity.length)))
        return r;
    }
    return *rule;
  }

  Status takeMetadataFit(MetadataFit fit) {
    const MetadataReading& r = fit.reading;
    const FECDecodeStats& stats = fit.stats;
    c_.metadataStats = stats;
    c_.metadataForm = r.form;
    c_.metadataLevel = r.level;
    c_.metadataLength = r.parity.length;
    c_.metadataParity = stats.correctedParityBytes > 0 || fit.cut ? RegionState::Repairable : RegionState::Ok;
    if (stats.correctedParityBytes > 0 || fit.cut) c_.metadataParityProblem = fit.cut ? "cut off" : parityText(stats);
    if (fit.headerTouched || c_.header != RegionState::Ok) {
      MendedHeader mended;
      std::copy_n(fit.covered.begin(), HeaderSize, mended.bytes.begin());
      mended.timeNote = RecoverModificationTime(mended.bytes, c_.storedHeader);
      auto decoded = MainHeader::Decode(mended.bytes);
      if (!decoded) return Forward(decoded);
      if (mended.bytes == c_.storedHeader) {
        c_.header = RegionState::Damaged;
        c_.headerProblem += "; the metadata parity does not rebuild it";
        return Ok();
      }
      if (c_.header == RegionState::Ok) c_.headerProblem = "damaged bytes outside the header checksum";
      c_.header = RegionState::Repairable;
      c_.effective = *decoded;
      c_.sealed = IsSealed(c_.effective);
      c_.mended = std::move(mended);
    }
    if (r.form != MetadataForm::Stored) return Ok();
    const bool moved = c_.opened && Region{c_.opened->header.FileIndexOffset, c_.opened->header.FileIndexLength} != r.index;
    if (!fit.indexTouched && c_.index == RegionState::Ok && !moved) return Ok();
    // The index block as the parity gives it, opened again under the header now in use.
    Bytes block(fit.covered.begin() + HeaderSize, fit.covered.end());
    if (fit.indexTouched) {
      uint64_t changed = 0;
      for (size_t i = 0; i < block.size(); ++i) changed += fit.storedIndex[i] != block[i];
      const std::string why = c_.index == RegionState::Damaged ? " (" + c_.indexProblem + ")" : "";
      c_.indexProblem = "damaged" + why + ": " + std::to_string(changed) + " byte(s) rebuilt from the metadata parity";
      c_.index = RegionState::Repairable;
      c_.mendedIndex = block;
    }
    if (c_.sealed && password_.empty()) return Ok();
    auto opened = openIndexBytes(std::move(block), c_.effective, password_, /*keepPlain=*/true);
    if (!opened) {
      if (!opened.error().IsDamage()) return Forward(opened);
      c_.index = RegionState::Damaged;
      c_.indexProblem = opened.error().message();
      c_.mendedIndex.reset();
      c_.opened.reset();
      return Ok();
    }
    if (!fit.indexTouched) c_.index = RegionState::Ok;
    c_.opened.emplace(std::move(*opened));
    return Ok();
  }

  void checkFooter() {
    if (!headerUsable()) return;
    const MainHeader& h = c_.effective;
    uint64_t metaLength = 0;
    bool known = true;
    if (ParitySchemeOf(h) == ParityScheme::ReedSolomon) {
      if (c_.metadataForm) metaLength = c_.metadataLength;
      else if (footerSound_) metaLength = footer_.MetadataFECBlockLength;
      else known = false;
    }
    const std::optional<ContainerTail> tail = TailFor(h, metaLength);
    known = known && tail;
    if (known) c_.expectedSize = tail->size;
    if (known) c_.metadataLength = metaLength;
    std::string problem;
    if (known && c_.fileSize < c_.expectedSize)
      problem = "the file is cut off: " + std::to_string(c_.fileSize) + " of " + std::to_string(c_.expectedSize) +
                " bytes";
    else if (known && c_.fileSize > c_.expectedSize)
      problem = "the file has " + std::to_string(c_.fileSize - c_.expectedSize) + " byte(s) beyond its end";
    else if (!footerPresent_)
      problem = "footer magic number missing";
    else if (!footerSound_)
      problem = "footer checksum mismatch";
    else if (!tail || footer_.MainIndexOffset != tail->footer.MainIndexOffset ||
             footer_.MainIndexLength != tail->footer.MainIndexLength ||
             footer_.MetadataFECBlockOffset != tail->footer.MetadataFECBlockOffset ||
             (known && footer_.MetadataFECBlockLength != metaLength))
      problem = "footer does not match the header";
    if (problem.empty()) {
      c_.footer = RegionState::Ok;
      return;
    }
    c_.footerProblem = problem;
    c_.footer = known ? RegionState::Repairable : RegionState::Damaged;
  }

  Status checkDataParity() {
    const MainHeader& h = c_.effective;
    if (!single() || ParitySchemeOf(h) != ParityScheme::ReedSolomon) return Ok();
    auto extent = DataBlockExtent(h);
    if (!extent) {
      c_.dataParity = RegionState::Damaged;
      c_.dataParityProblem = extent.error().message();
      return Ok();
    }
    extent_ = *extent;
    if (extent_.length == 0) return Ok();
    c_.dataParity = RegionState::Ok;
    if (h.FECLevel == 0 || FECLength(extent_.length, h.FECLevel) != h.FECDataLength) {
      c_.dataParity = RegionState::Damaged;
      c_.dataParityProblem = "its length does not fit the data block (level " + std::to_string(h.FECLevel) + ", " +
                             std::to_string(extent_.length) + " bytes of data, " + std::to_string(h.FECDataLength) +
                             " bytes of parity)";
      return Ok();
    }
    if (!extent_.Within(c_.fileSize)) {
      c_.dataParity = RegionState::Damaged;
      c_.dataParityProblem = "the data block is cut off";
      return Ok();
    }
    // Decoded once the files are checked, with the ranges of those that fail as erasures (see checkFiles).
    decodePending_ = true;
    return Ok();
  }

  // What one pass over the data block found, and the pieces it would change when they are kept.
  struct DataPass {
    FECDecodeStats stats;
    std::vector<CorrectedPiece> pieces;
    bool kept = false;  // `pieces` are all of them
  };

  // The pass over the data block with `erasures`; a stop requested through `stop` ends it early with a failure.
  // The pieces it changes are kept while they fit the budget.
  Result<DataPass> decodeDataPass(std::span<const DataRange> erasures, std::stop_token stop = {}) const {
    const MainHeader& h = c_.effective;
    FECStreams streams = FileFECStreams(file_, extent_.offset, h.FECDataOffset, /*correct=*/false);
    streams.readData = [read = std::move(streams.readData), stop](uint64_t at, MutableByteSpan out) -> Status {
      if (stop.stop_requested()) return Fail("stopped");
      return read(at, out);
    };
    DataPass pass;
    pass.kept = correctionBudget_ > 0;
    uint64_t held = 0;
    auto keep = [&pass, &held, budget = correctionBudget_](bool parity, uint64_t at, ByteSpan in) -> Status {
      if (!pass.kept) return Ok();
      if (in.size() > budget - held) {
        pass.kept = false;
        pass.pieces = {};
        return Ok();
      }
      held += in.size();
      pass.pieces.push_back({parity, at, Bytes(in.begin(), in.end())});
      return Ok();
    };
    if (pass.kept) {
      streams.writeData = [&keep](uint64_t at, ByteSpan in) { return keep(false, at, in); };
      streams.writeParity = [&keep](uint64_t at, ByteSpan in) { return keep(true, at, in); };
    }
    auto stats = DecodeFEC(extent_.length, h.FECLevel, streams, erasures, env_.parityKernel);
    if (!stats) return Forward(stats);
    pass.stats = *stats;
    return pass;
  }

  Status decodeData(std::span<const DataRange> erasures) {
    auto pass = decodeDataPass(erasures);
    if (!pass) return Forward(pass);
    takeDataPass(std::move(*pass));
    return Ok();
  }

  void takeDataPass(DataPass pass) {
    const MainHeader& h = c_.effective;
    const FECDecodeStats& stats = pass.stats;
    c_.dataStats = stats;
    c_.dataCorrectionsKept = pass.kept;
    c_.dataCorrections = std::move(pass.pieces);
    if (stats.Clean()) {
      c_.dataParity = RegionState::Ok;
    } else if (stats.Repairable()) {
      c_.dataParity = RegionState::Repairable;
      c_.dataParityProblem = parityText(stats);
    } else {
      c_.dataParity = RegionState::Damaged;
      c_.dataParityProblem = UncorrectableText(stats, h.FECLevel);
    }
  }

  Status checkFiles() {
    if (!c_.opened || !headerUsable()) return decodePendingData();
    c_.opened->header = c_.effective;
    const bool split = isSplit(c_.effective);
    if (split) {
      std::set<uint32_t> blocks;
      for (const FileEntry& e : c_.opened->entries)
        if (e.DataSize > 0) blocks.insert(e.BlockFileIndex);
      for (uint32_t b : blocks) {
        const std::string blockPath = DataBlockPath(blockNaming_, b);
        if (!fs::Stat(blockPath)) c_.missingBlocks.push_back(blockPath);
      }
    }
    const bool locate = !split && !c_.sealed && DataCompressionOf(c_.effective) == DataCompression::PerFile;
    // The pass over the data block runs beside the files, without erasures: its outcome stands when no file adds
    // one, which is what the pass after the files would do then. The first erasure stops it (see decodePendingData).
    // Without a second thread the pass runs after the files.
    std::optional<Result<DataPass>> early;
    Worker beside;
    if (decodePending_ && WorkerCount(2) > 1)
      beside = Worker::Start([this, &early](std::stop_token stop) {
        early = GuardAllocation([&] { return decodeDataPass({}, stop); });
      });
    auto onFile = [&](const ChunkGroup& g, const Status& s) -> Status {
      if (!s && !fileDamage(s.error())) return s;
      c_.fileResults.push_back({g.front(), s ? 0 : c_.damagedFiles.size() + 1});
      if (s) return Ok();
      c_.damagedFiles.push_back({g.front()->Path.str(), s.error().message(), true});
      if (locate)
        for (const FileEntry* chunk : g)
          if (chunk->DataSize > 0 && chunk->DataOffset < extent_.length)
            c_.erasures.push_back({chunk->DataOffset, chunk->DataOffset + std::min(chunk->DataSize, extent_.length)});
      if (!c_.erasures.empty()) beside.RequestStop();
      return Ok();
    };
    auto summary = CheckArchiveFiles(split ? blockNaming_ : c_.path, *c_.opened, scratchDir_, onFile, env_, progress_);
    if (!summary) return Forward(summary);
    c_.filesChecked = true;
    c_.files = summary->groups;
    beside.Join();
    // A pass that left columns it could not correct unlocated is made again with the zero runs as erasures.
    if (early && *early && c_.erasures.empty() && (**early).stats.Repairable()) return decodePendingData(&**early);
    early.reset();
    return decodePendingData();
  }

  // One pass over the data block: the failing files' ranges are tried as erasures (a column where they lead nowhere
  // is decoded without them), so damage beyond what the parity corrects unlocated is still found when located.
  // `done`: the pass already made with exactly these erasures.
  Status decodePendingData(DataPass* done = nullptr) {
    if (!decodePending_) return Ok();
    decodePending_ = false;
    if (done) {
      takeDataPass(std::move(*done));
    } else {
      // The damaged files' ranges, and the runs of zeros a failed sector leaves.
      c_.dataErasures = c_.erasures;
      if (auto s = AddZeroRunsInFile(file_, extent_.offset, extent_.length, c_.dataErasures); !s) return s;
      if (auto s = decodeData(c_.dataErasures); !s) return s;
    }
    c_.dataNeededErasures = c_.dataStats.locatedColumns > 0;
    // Every file intact: the data block is sound, and damaged parity is made again from it. A pass that would
    // change data bytes of files that all check out corrects nothing: the parity is what disagrees.
    if (c_.filesChecked && c_.damagedFiles.empty() && c_.dataStats.columns > 0 &&
        (c_.dataParity == RegionState::Damaged ||
         (c_.dataParity == RegionState::Repairable && c_.dataStats.correctedDataBytes > 0))) {
      c_.dataParityStale = true;
      c_.dataParity = RegionState::Repairable;
      c_.dataParityProblem = "the parity is damaged; the data block is intact";
    }
    return Ok();
  }

  ArchiveCheck& c_;
  fs::File& file_;
  std::string_view password_;
  const std::string& scratchDir_;
  std::string blockNaming_;
  ProgressMeter* progress_ = nullptr;
  uint64_t correctionBudget_ = 0;
  const Environment& env_;
  bool indexOnly_ = false;  // up to the metadata parity: no file is checked, the data parity is not decoded
  Container container_;
  Footer footer_;
  bool footerPresent_ = false;  // the file is long enough and ends with the footer's magic
  bool footerSound_ = false;
  bool decodePending_ = false;
  Region extent_;
};

}  // namespace

bool ArchiveCheck::Intact() const {
  auto fine = [](RegionState s) { return s == RegionState::Ok || s == RegionState::Absent; };
  // Sealed and tested without the password: the index and the metadata parity it covers can't be checked.
  const bool locked = index == RegionState::Unchecked && sealed && !passwordGiven;
  return fine(header) && fine(footer) && fine(dataParity) &&
         (fine(metadataParity) || (locked && metadataParity == RegionState::Unchecked)) && (fine(index) || locked) &&
         damagedFiles.empty() && missingBlocks.empty();
}

bool ArchiveCheck::Repairable() const {
  for (RegionState s : {header, footer, dataParity, metadataParity, index})
    if (s == RegionState::Damaged) return false;
  if (header == RegionState::Unchecked) return false;
  if (!missingBlocks.empty()) return false;
  if (!damagedFiles.empty() && !(dataParity == RegionState::Repairable && dataStats.correctedDataBytes > 0))
    return false;
  return true;
}

std::string ArchiveCheck::Obstacle() const {
  if (header == RegionState::Damaged) return "the header is damaged (" + headerProblem + ")";
  if (index == RegionState::Damaged) {
    if (metadataForm == MetadataForm::Stored && metadataParity != RegionState::Damaged)
      return "the index block does not open (" + indexProblem + "); the metadata parity finds it as it was written";
    if (storedFormLength && metadataParity == RegionState::Damaged)
      return "the index block is damaged (" + indexProblem + "); the metadata parity cannot rebuild it: " +
             metadataParityProblem;
    return "the index block is damaged (" + indexProblem +
           "); the metadata parity protects the uncompressed index, not the stored block";
  }
  if (dataParity == RegionState::Damaged) return "the data block is damaged beyond its parity: " + dataParityProblem;
  if (metadataParity == RegionState::Damaged) return "the metadata parity is damaged: " + metadataParityProblem;
  if (footer == RegionState::Damaged) return "the footer is damaged (" + footerProblem + ")";
  if (!missingBlocks.empty())
    return std::to_string(missingBlocks.size()) + " data block file(s) are missing; split data blocks carry no parity";
  if (!damagedFiles.empty()) {
    if (isSplit(effective)) return "damaged files lie in split data blocks, which carry no parity";
    if (dataParity == RegionState::Absent) return "damaged files lie in a data block without parity";
    return "damaged files lie in data that the parity finds intact";
  }
  return "the archive could not be checked in full";
}

namespace {

Result<ArchiveCheck> runChecker(const std::string& path, std::string_view password, const std::string& scratchDir,
                                const std::string& blockNaming, ProgressMeter* progress, uint64_t correctionBudget,
                                const Environment& env, bool indexOnly) {
  uint64_t size = 0;
  auto file = fs::OpenRegular(path, size);
  if (!file) return Forward(file);
  ArchiveCheck c;
  c.path = path;
  c.fileSize = size;
  c.passwordGiven = !password.empty();
  Checker checker(c, *file, password, scratchDir, blockNaming.empty() ? path : blockNaming, progress,
                  correctionBudget, env, indexOnly);
  auto done = GuardAllocation([&] { return checker.Run(); });
  if (!done) return Forward(done);
  return c;
}

}  // namespace

Result<ArchiveCheck> CheckArchive(const std::string& path, std::string_view password, const std::string& scratchDir,
                                  const std::string& blockNaming, ProgressMeter* progress, uint64_t correctionBudget,
                                  const Environment& env) {
  return runChecker(path, password, scratchDir, blockNaming, progress, correctionBudget, env, false);
}

Result<ArchiveCheck> CheckArchiveIndex(const std::string& path, std::string_view password, const Environment& env) {
  return runChecker(path, password, "", "", nullptr, 0, env, true);
}

}  // namespace qarc
