// Packed little-endian codecs of MainHeader and Footer; the byte layout is given at the top of header.h.
#include "format/header.h"

#include <algorithm>
#include <cstring>

#include "format/crc32.h"

namespace qarc {
namespace {

// Offsets of the MainHeader fields, in encoding order.
constexpr size_t kMagicAt = 0;
constexpr size_t kVersionMajorAt = 4;
constexpr size_t kVersionMinorAt = 6;
constexpr size_t kUUIDAt = 8;
constexpr size_t kCreationAt = 24;
constexpr size_t kModificationAt = 32;
constexpr size_t kEditVersionAt = 40;
constexpr size_t kCreatingSystemAt = 44;
constexpr size_t kSoftwareVersionAt = 76;
constexpr size_t kIndexOffsetAt = 108;
constexpr size_t kIndexLengthAt = 116;
constexpr size_t kIndexCompressionAt = 124;
constexpr size_t kGlobalCompressionAt = 125;
constexpr size_t kEncryptionModeAt = 126;
constexpr size_t kReadSaltAt = 127;
constexpr size_t kWriteSaltAt = 191;
constexpr size_t kKDFIterationsAt = 255;
constexpr size_t kFECSchemeAt = 259;
constexpr size_t kFECLevelAt = 260;
constexpr size_t kFECDataOffsetAt = 261;
constexpr size_t kFECDataLengthAt = 269;
constexpr size_t kChecksumAt = 277;
constexpr size_t kReservedAt = 281;
// These asserts tie the offset table to the sizes in header.h, so an array that is resized without
// shifting what follows it stops the build: 281 + 50 must give HeaderSize, 331. The integer fields
// between the arrays have no assert of their own, so their offsets need checking by hand.
static_assert(kChecksumAt == HeaderChecksumOffset);
static_assert(kReservedAt + sizeof(MainHeader::Reserved) == HeaderSize);
static_assert(kWriteSaltAt == kReadSaltAt + sizeof(MainHeader::ReadSalt));
static_assert(kKDFIterationsAt == kWriteSaltAt + sizeof(MainHeader::WriteSalt));
static_assert(kIndexOffsetAt == kSoftwareVersionAt + sizeof(MainHeader::SoftwareVersion));
static_assert(kSoftwareVersionAt == kCreatingSystemAt + sizeof(MainHeader::CreatingSystem));

// Offsets of the Footer fields.
constexpr size_t kMainIndexOffsetAt = 0;
constexpr size_t kMainIndexLengthAt = 8;
constexpr size_t kMetadataFECOffsetAt = 16;
constexpr size_t kMetadataFECLengthAt = 24;
constexpr size_t kFooterChecksumAt = 32;
constexpr size_t kFooterMagicAt = 36;
// 36 + 4 = 40, so the magic is the last field and ends the record.
static_assert(kFooterMagicAt + sizeof(Footer::FooterMagic) == FooterSize);

// Seconds from 0001-01-01 to 1970-01-01: 719162 days of 86400 seconds.
constexpr int64_t kUnixEpochSecondsFromYearOne = 62135596800;
constexpr int64_t kTicksPerSecond = 10000000;

// N comes from the field's type, so the caller gives only the offset. Nothing is checked here:
// `out` must hold at least at + N bytes.
template <size_t N>
void put(uint8_t* out, size_t at, const std::array<uint8_t, N>& field) {
  std::copy(field.begin(), field.end(), out + at);
}

// The mirror of put. N is the length of the destination, and the size test at the start of each
// Decode is what keeps the read within the input.
template <size_t N>
void get(const uint8_t* in, size_t at, std::array<uint8_t, N>& field) {
  std::copy(in + at, in + at + N, field.begin());
}

// Text shorter than N is followed by zeros and longer text is cut at N: "1.0.4" in 32 bytes gives
// 5 characters and 27 zeros. A text of N or more characters leaves no terminating zero, so the
// field can't be read as a C string.
template <size_t N>
std::array<uint8_t, N> paddedText(const char* text) {
  std::array<uint8_t, N> field{};
  size_t n = std::min(std::strlen(text), N);
  std::copy(text, text + n, field.begin());
  return field;
}

// An absent salt leaves the field as it was, which is all zeros in createHeader. A shorter salt
// keeps zeros in the tail, and of a longer one only the first N bytes are used.
template <size_t N>
void copySalt(std::optional<ByteSpan> salt, std::array<uint8_t, N>& field) {
  if (!salt) return;
  size_t n = std::min(salt->size(), N);
  std::copy(salt->begin(), salt->begin() + n, field.begin());
}

}  // namespace

// Each field is stored at its own offset rather than by copying the struct, so the compiler's
// padding and the machine's byte order don't reach the output. HeaderChecksum is written as it
// stands: call UpdateChecksum after the last change to a covered field and before this.
std::array<uint8_t, HeaderSize> MainHeader::Encode() const {
  std::array<uint8_t, HeaderSize> out{};
  uint8_t* p = out.data();
  put(p, kMagicAt, MagicNumber);
  StoreU16(p + kVersionMajorAt, FormatVersionMajor);
  StoreU16(p + kVersionMinorAt, FormatVersionMinor);
  put(p, kUUIDAt, ContainerUUID);
  // The cast keeps the bit pattern, so a negative timestamp comes back unchanged from the opposite
  // cast in Decode.
  StoreU64(p + kCreationAt, uint64_t(CreationTimestamp));
  StoreU64(p + kModificationAt, uint64_t(ModificationTimestamp));
  StoreU32(p + kEditVersionAt, EditVersion);
  put(p, kCreatingSystemAt, CreatingSystem);
  put(p, kSoftwareVersionAt, SoftwareVersion);
  StoreU64(p + kIndexOffsetAt, FileIndexOffset);
  StoreU64(p + kIndexLengthAt, FileIndexLength);
  p[kIndexCompressionAt] = FileIndexCompression;
  p[kGlobalCompressionAt] = GlobalCompression;
  p[kEncryptionModeAt] = EncryptionMode;
  put(p, kReadSaltAt, ReadSalt);
  put(p, kWriteSaltAt, WriteSalt);
  StoreU32(p + kKDFIterationsAt, KDFIterations);
  p[kFECSchemeAt] = FECScheme;
  p[kFECLevelAt] = FECLevel;
  StoreU64(p + kFECDataOffsetAt, FECDataOffset);
  StoreU64(p + kFECDataLengthAt, FECDataLength);
  StoreU32(p + kChecksumAt, HeaderChecksum);
  put(p, kReservedAt, Reserved);
  return out;
}

// Empty input and a record cut short get different messages. A wrong magic, an unknown version or
// a stale checksum still decodes successfully, so the caller has to compare those fields itself.
Result<MainHeader> MainHeader::Decode(ByteSpan bytes) {
  if (bytes.size() < HeaderSize) return Fail(ErrorKind::Corrupt, bytes.empty() ? "EOF" : "unexpected EOF");
  const uint8_t* p = bytes.data();
  MainHeader h;
  get(p, kMagicAt, h.MagicNumber);
  h.FormatVersionMajor = LoadU16(p + kVersionMajorAt);
  h.FormatVersionMinor = LoadU16(p + kVersionMinorAt);
  get(p, kUUIDAt, h.ContainerUUID);
  h.CreationTimestamp = int64_t(LoadU64(p + kCreationAt));
  h.ModificationTimestamp = int64_t(LoadU64(p + kModificationAt));
  h.EditVersion = LoadU32(p + kEditVersionAt);
  get(p, kCreatingSystemAt, h.CreatingSystem);
  get(p, kSoftwareVersionAt, h.SoftwareVersion);
  h.FileIndexOffset = LoadU64(p + kIndexOffsetAt);
  h.FileIndexLength = LoadU64(p + kIndexLengthAt);
  h.FileIndexCompression = p[kIndexCompressionAt];
  h.GlobalCompression = p[kGlobalCompressionAt];
  h.EncryptionMode = p[kEncryptionModeAt];
  get(p, kReadSaltAt, h.ReadSalt);
  get(p, kWriteSaltAt, h.WriteSalt);
  h.KDFIterations = LoadU32(p + kKDFIterationsAt);
  h.FECScheme = p[kFECSchemeAt];
  h.FECLevel = p[kFECLevelAt];
  h.FECDataOffset = LoadU64(p + kFECDataOffsetAt);
  h.FECDataLength = LoadU64(p + kFECDataLengthAt);
  h.HeaderChecksum = LoadU32(p + kChecksumAt);
  get(p, kReservedAt, h.Reserved);
  return h;
}

void MainHeader::UpdateChecksum() {
  // Covers every field before HeaderChecksum; Reserved is left out so it can change without invalidating it.
  auto bytes = Encode();
  // The old HeaderChecksum is encoded too, but it starts at byte 277, just past the range. Calling
  // this twice therefore gives the same value.
  HeaderChecksum = Crc32Compute(ByteSpan(bytes).first(HeaderChecksumOffset));
}

std::array<uint8_t, FooterSize> Footer::Encode() const {
  std::array<uint8_t, FooterSize> out{};
  uint8_t* p = out.data();
  StoreU64(p + kMainIndexOffsetAt, MainIndexOffset);
  StoreU64(p + kMainIndexLengthAt, MainIndexLength);
  StoreU64(p + kMetadataFECOffsetAt, MetadataFECBlockOffset);
  StoreU64(p + kMetadataFECLengthAt, MetadataFECBlockLength);
  StoreU32(p + kFooterChecksumAt, FooterChecksum);
  put(p, kFooterMagicAt, FooterMagic);
  return out;
}

// The test works as in MainHeader::Decode. The magic read here replaces the default "QEND", so
// comparing it afterwards tells whether a footer was really there.
Result<Footer> Footer::Decode(ByteSpan bytes) {
  if (bytes.size() < FooterSize) return Fail(ErrorKind::Corrupt, bytes.empty() ? "EOF" : "unexpected EOF");
  const uint8_t* p = bytes.data();
  Footer f;
  f.MainIndexOffset = LoadU64(p + kMainIndexOffsetAt);
  f.MainIndexLength = LoadU64(p + kMainIndexLengthAt);
  f.MetadataFECBlockOffset = LoadU64(p + kMetadataFECOffsetAt);
  f.MetadataFECBlockLength = LoadU64(p + kMetadataFECLengthAt);
  f.FooterChecksum = LoadU32(p + kFooterChecksumAt);
  get(p, kFooterMagicAt, f.FooterMagic);
  return f;
}

// The sum ends before byte 32, so neither the old checksum nor FooterMagic takes part in it.
void Footer::UpdateChecksum() {
  auto bytes = Encode();
  FooterChecksum = Crc32Compute(ByteSpan(bytes).first(kFooterChecksumAt));
}

// With both FEC fields still 0, isSplit is true for the new header until one of them is filled in.
// The checksum has to wait until the region fields have their final values, since it covers them.
MainHeader createHeader(const Config& config, std::optional<ByteSpan> readSalt, std::optional<ByteSpan> writeSalt,
                        int64_t createdUnixSeconds, const std::array<uint8_t, 16>& containerUUID) {
  MainHeader h;
  h.MagicNumber = {'Q', 'A', 'R', 'C'};
  h.FormatVersionMajor = 1;
  h.FormatVersionMinor = 0;
  h.EditVersion = 1;
  h.FileIndexCompression = 1;
  h.CreationTimestamp = UnixTicksToNetTicks(createdUnixSeconds);
  h.ModificationTimestamp = h.CreationTimestamp;
  h.ContainerUUID = containerUUID;
  h.CreatingSystem = paddedText<32>(kCreatingSystem);
  h.SoftwareVersion = paddedText<32>(kSoftwareVersion);
  h.GlobalCompression = config.GlobalCompression ? 1 : 0;
  h.EncryptionMode = config.EncryptionMode;
  h.KDFIterations = config.KDFIterations;
  h.FECScheme = config.FECScheme;
  h.FECLevel = config.FECLevel;
  copySalt(readSalt, h.ReadSalt);
  copySalt(writeSalt, h.WriteSalt);
  return h;
}

// Shifts the epoch first and scales afterwards: Unix second 0 becomes 62135596800 seconds, or
// 621355968000000000 ticks.
int64_t UnixTicksToNetTicks(int64_t unixSeconds) {
  // Computed in unsigned arithmetic: a clock far outside any real date wraps instead of being undefined behaviour.
  uint64_t sum = uint64_t(unixSeconds) + uint64_t(kUnixEpochSecondsFromYearOne);
  return int64_t(sum * uint64_t(kTicksPerSecond));
}

// C++ division rounds toward zero and the remainder takes the sign of the dividend, so negative
// ticks need a correction. For ticks = -1 the quotient is 0 and the remainder -1, which makes it
// second -1 before the epoch shift. 15000000 ticks past the Unix epoch give second 1.
int64_t NetTicksToUnixSeconds(int64_t ticks) {
  int64_t seconds = ticks / kTicksPerSecond;
  if (ticks % kTicksPerSecond < 0) --seconds;  // toward minus infinity
  return seconds - kUnixEpochSecondsFromYearOne;
}

// Both fields must be zero: an offset with zero length already counts as not split.
bool isSplit(const MainHeader& header) { return header.FECDataOffset == 0 && header.FECDataLength == 0; }

// The number has no separator and no leading zeros: "a.qarc" with block 10 gives "a.qarc10", which
// sorts before "a.qarc2" by name.
std::string DataBlockPath(const std::string& indexPath, uint32_t blockIndex) {
  return indexPath + std::to_string(blockIndex);
}

}  // namespace qarc
