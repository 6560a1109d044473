// The container's geometry and the metadata parity's construction; the regions are drawn at the top of container.h.
#include "format/container.h"

#include <algorithm>

#include "base/memory.h"
#include "format/crc32.h"
#include "protect/fec.h"
#include "protect/fec_stream.h"

namespace qarc {
namespace {

// Byte positions of the two 8-byte timestamps in the encoded header. The functions below patch the
// modification time directly in those bytes, without decoding the header and encoding it again.
constexpr size_t kCreationAt = 24;
constexpr size_t kModificationAt = 32;
// Timestamps count ticks of 100 nanoseconds.
constexpr int64_t kTicksPerSecond = 10'000'000;
// How far past the creation time the modification time is sought: a week of whole seconds.
constexpr int64_t kTimeSearchSeconds = 7 * 24 * 3600;

}  // namespace

DataCompression DataCompressionOf(const MainHeader& header) {
  switch (header.GlobalCompression) {
    case 0: return DataCompression::PerFile;
    case 1: return DataCompression::Global;
    default: return DataCompression::Unknown;
  }
}

ParityScheme ParitySchemeOf(const MainHeader& header) {
  switch (header.FECScheme) {
    case 0: return ParityScheme::None;
    case 1: return ParityScheme::ReedSolomon;
    default: return ParityScheme::Unknown;
  }
}

bool IsSealed(const MainHeader& header) { return header.EncryptionMode != 0; }

bool IndexIsCompressed(const MainHeader& header) { return header.FileIndexCompression == 1; }

// In a single container with index = 100, data = 1000 and dataParity = 0, FECDataOffset becomes
// HeaderSize + 1100 and FECDataLength 0. The offset still marks the end of the data block, which
// DataBlockExtent relies on.
void ContainerLayout::SetHeaderRegions(MainHeader& header) const {
  header.FileIndexOffset = IndexOffset();
  header.FileIndexLength = index;
  header.FECDataOffset = split ? 0 : DataParityOffset();
  header.FECDataLength = split ? 0 : dataParity;
}

void ContainerLayout::SetFooterRegions(Footer& footer) const {
  footer.MainIndexOffset = IndexOffset();
  footer.MainIndexLength = index;
  footer.MetadataFECBlockOffset = MetadataParityOffset();
  footer.MetadataFECBlockLength = metadataParity;
}

Result<Region> DataBlockExtent(const MainHeader& header) {
  uint64_t start = header.FileIndexOffset;
  // Tested by subtraction because the sum could wrap: a start of 300 with a length of UINT64_MAX -
  // 299 would give 0 and slip past the next check.
  if (header.FileIndexLength > UINT64_MAX - start) return Fail(ErrorKind::Corrupt, "data block start overflows");
  start += header.FileIndexLength;
  if (start > header.FECDataOffset) {
    return Fail(ErrorKind::Corrupt, "data block start " + std::to_string(start) + " lies after its end " +
                std::to_string(header.FECDataOffset));
  }
  return Region{start, header.FECDataOffset - start};
}

// The header is taken by value, so the caller's copy keeps its checksum and modification time.
// With both neutralised, the covered bytes are the same before and after those fields get their
// final values.
std::array<uint8_t, HeaderSize> MetadataHeaderImage(std::array<uint8_t, HeaderSize> header) {
  StoreU32(header.data() + HeaderChecksumOffset, 0);
  std::copy_n(header.begin() + kCreationAt, 8, header.begin() + kModificationAt);
  return header;
}

// The bytes before the checksum field are covered, the modification time among them; that is what
// lets RecoverModificationTime recognise the right time.
uint32_t HeaderChecksumOf(const std::array<uint8_t, HeaderSize>& header) {
  return Crc32Compute(ByteSpan(header).first(HeaderChecksumOffset));
}

// Apart from the modification time and the checksum, `h` must already equal the header that was
// checksummed, or the search has nothing to confirm. It takes at most 604,801 checksums, one for
// each candidate second.
std::string RecoverModificationTime(std::array<uint8_t, HeaderSize>& h, const std::array<uint8_t, HeaderSize>& stored) {
  const uint32_t want = LoadU32(stored.data() + HeaderChecksumOffset);
  const int64_t creation = int64_t(LoadU64(h.data() + kCreationAt));
  const int64_t storedTime = int64_t(LoadU64(stored.data() + kModificationAt));
  // d = 0 tries the creation time itself; d = 90 tries creation + 900,000,000 ticks.
  for (int64_t d = 0; d <= kTimeSearchSeconds; ++d) {
    StoreU64(h.data() + kModificationAt, uint64_t(creation + d * kTicksPerSecond));
    if (HeaderChecksumOf(h) == want) {
      StoreU32(h.data() + HeaderChecksumOffset, want);
      return "";
    }
  }
  std::string note;
  // A stored time is kept only if it is a whole number of seconds at or after creation: 25,000,000
  // ticks later leaves a remainder of 5,000,000 and is rejected. There is no upper bound, so a
  // time beyond the searched week can still be kept.
  const bool plausible = storedTime >= creation && (storedTime - creation) % kTicksPerSecond == 0;
  if (plausible) {
    StoreU64(h.data() + kModificationAt, uint64_t(storedTime));
    note = "the modification time could not be confirmed; the stored one is kept";
  } else {
    StoreU64(h.data() + kModificationAt, uint64_t(creation));
    note = "the modification time could not be recovered; the creation time is used";
  }
  // Taken last, since the checksum covers the modification time just written.
  StoreU32(h.data() + HeaderChecksumOffset, HeaderChecksumOf(h));
  return note;
}

// The image is made here, so callers may pass a header with or without its final checksum and
// modification time and get the same bytes.
Result<Bytes> MetadataToProtect(const std::array<uint8_t, HeaderSize>& header, ByteSpan index) {
  Bytes covered;
  if (auto s = TryResize(covered, HeaderSize + index.size()); !s) return Forward(s);
  const auto image = MetadataHeaderImage(header);
  std::copy(image.begin(), image.end(), covered.begin());
  std::copy(index.begin(), index.end(), covered.begin() + HeaderSize);
  return covered;
}

Result<Bytes> MakeMetadataParity(const std::array<uint8_t, HeaderSize>& header, ByteSpan index, uint8_t level,
                                 ParityKernel kernel) {
  auto covered = MetadataToProtect(header, index);
  if (!covered) return Forward(covered);
  return CreateFEC(*covered, level, kernel);
}

uint64_t MetadataParityLength(uint64_t indexLength, uint8_t level) {
  // An unrepresentable total is reported as UINT64_MAX instead of wrapping to a small length.
  if (indexLength > UINT64_MAX - HeaderSize) return UINT64_MAX;
  return FECLength(HeaderSize + indexLength, level);
}

uint8_t MetadataParityLevelFor(uint8_t dataLevel) {
  constexpr unsigned kLeast = 20;
  // Level 5 gives 10, raised to 20; level 15 gives 30; level 40 gives 80, lowered to 50. Narrowing
  // comes after the clamp, so 200 becomes 400 and then 50, not a wrapped 144.
  return uint8_t(std::clamp(2u * dataLevel, kLeast, unsigned(kMaxMetadataParityLevel)));
}

std::optional<uint8_t> MetadataParityLevelOf(uint64_t indexLength, uint64_t parityLength) {
  for (unsigned level = 1; level <= kMaxMetadataParityLevel; ++level)
    if (MetadataParityLength(indexLength, uint8_t(level)) == parityLength) return uint8_t(level);
  return std::nullopt;
}

bool HasDataParity(const MainHeader& header) {
  return !isSplit(header) && ParitySchemeOf(header) == ParityScheme::ReedSolomon && header.FECLevel != 0 &&
         header.FECDataLength > 0;
}

std::optional<uint64_t> MetadataParityOffset(const MainHeader& header) {
  // A split set's FECDataOffset is 0, so its position has to come from the index block, which
  // starts right after the header.
  const Region after = isSplit(header) ? Region{HeaderSize, header.FileIndexLength}
                                       : Region{header.FECDataOffset, header.FECDataLength};
  if (!after.Representable()) return std::nullopt;
  return after.End();
}

std::optional<ContainerTail> TailFor(const MainHeader& header, uint64_t metadataParityLength) {
  auto offset = MetadataParityOffset(header);
  if (!offset) return std::nullopt;
  ContainerTail tail;
  tail.metadataParity = {*offset, metadataParityLength};
  // Representable() has to come first, because End() may wrap without it. The second test keeps
  // room for the footer in the size computed below.
  if (!tail.metadataParity.Representable() || tail.metadataParity.End() > UINT64_MAX - FooterSize)
    return std::nullopt;
  tail.footerOffset = tail.metadataParity.End();
  tail.size = tail.footerOffset + FooterSize;
  tail.footer.MainIndexOffset = header.FileIndexOffset;
  tail.footer.MainIndexLength = header.FileIndexLength;
  tail.footer.MetadataFECBlockOffset = tail.metadataParity.offset;
  tail.footer.MetadataFECBlockLength = tail.metadataParity.length;
  // The checksum is taken once the region fields hold their final values.
  tail.footer.UpdateChecksum();
  return tail;
}

Container DecodeContainer(ByteSpan headerBytes, std::optional<ByteSpan> footerBytes, uint64_t fileSize) {
  Container c;
  c.fileSize = fileSize;
  // If fewer than HeaderSize bytes are given, the rest of storedHeader stays zero.
  std::copy_n(headerBytes.begin(), std::min(headerBytes.size(), HeaderSize), c.storedHeader.begin());
  c.header = *MainHeader::Decode(c.storedHeader);
  const MainHeader& h = c.header;
  c.checks.magic = h.MagicNumber == kHeaderMagic;
  c.checks.headerChecksum = HeaderChecksumOf(c.storedHeader) == h.HeaderChecksum;
  // The size test keeps the footer from overlapping the header, whose bytes would then be decoded
  // twice.
  if (footerBytes && footerBytes->size() >= FooterSize && fileSize >= HeaderSize + FooterSize) {
    c.footer = *Footer::Decode(*footerBytes);
    // The checksum is recomputed on a copy, so c.footer keeps the stored value for readers to see.
    Footer recomputed = c.footer;
    recomputed.UpdateChecksum();
    c.checks.footerPresent = true;
    c.checks.footerMagic = c.footer.FooterMagic == kFooterMagic;
    c.checks.footerChecksum = recomputed.FooterChecksum == c.footer.FooterChecksum;
    c.footerAt = {fileSize - FooterSize, FooterSize};
  } else {
    c.footer = Footer{};
    // Cleared explicitly, so that an absent footer shows no magic whatever a fresh Footer holds.
    c.footer.FooterMagic = {};
  }

  c.split = isSplit(h);
  c.index = {h.FileIndexOffset, h.FileIndexLength};
  // Only the index gets this exemption for length 0; an empty data parity must still have its
  // offset within the file.
  c.checks.indexWithin = c.index.length == 0 || c.index.Within(fileSize);
  if (!c.split) {
    // When the extent fails, data stays empty and dataWithin false, but the parity fields below
    // are still filled in. For a split set both checks stay false because they do not apply.
    if (auto extent = DataBlockExtent(h)) {
      c.data = *extent;
      c.checks.dataWithin = c.data.Within(fileSize);
    }
    c.dataParity = {h.FECDataOffset, h.FECDataLength};
    c.checks.dataParityWithin = c.dataParity.Within(fileSize);
  }
  return c;
}

Result<Container> ReadContainer(const fs::File& file) {
  std::array<uint8_t, HeaderSize> header{};
  // Reading the header before asking for the size makes a file shorter than the header fail with
  // the read's own error.
  if (auto s = file.ReadExactAt(0, header); !s) return Forward(s);
  auto size = file.Size();
  if (!size) return Forward(size);
  // A file that holds a header but has no room for a footer is still decoded, with footerPresent
  // false.
  if (*size < HeaderSize + FooterSize) return DecodeContainer(header, std::nullopt, *size);
  std::array<uint8_t, FooterSize> footer{};
  if (auto s = file.ReadExactAt(*size - FooterSize, footer); !s) return Forward(s);
  return DecodeContainer(header, ByteSpan(footer), *size);
}

}  // namespace qarc
