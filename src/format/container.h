// A container as a whole: where its regions lie, what its header and footer say about themselves, and the bytes
// the metadata parity covers. The one place that knows an offset of the header or the footer.
//
//   single container                           index container of a split set
//   0        header (HeaderSize)               0        header
//   H        index block (index)               H        index block
//   H+I      data block (data)                 H+I      metadata parity
//   H+I+D    data parity (dataParity)          H+I+M    footer
//   H+I+D+P  metadata parity (metadataParity)
//   ...+M    footer (FooterSize)
//
// A single container's FECDataOffset is set even without parity (it is never 0 there); the index container of a
// split set has neither data block nor data parity, and FECDataOffset == FECDataLength == 0 marks it as such.
//
// Writing goes one way: the writer knows the regions' lengths, ContainerLayout gives their offsets and fills the
// header's and the footer's region fields from them. Reading goes the other: DecodeContainer takes the stored
// header and footer and the file's real size, and reports every check the records allow without refusing anything.
// Each reader decides what it needs: extraction and listing only the magic and the fields they use (a container
// with a damaged checksum, footer or parity still extracts), `test` and `repair` everything.
//
// The metadata parity covers the header image (HeaderChecksum 0, ModificationTimestamp equal to the creation time,
// the region fields set) followed by the index block as stored (compressed, and sealed when the container is
// sealed), at MetadataParityLevelFor(FECLevel): above the data's, since losing the index loses every file. No
// field holds that level: a reader derives it from the region's length (MetadataParityLevelOf). Containers written
// before covered the decoded index instead, at level 10 (MetadataForm::Plain); `test` and `repair` still read that
// form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/environment.h"
#include "base/error.h"
#include "base/fs.h"
#include "format/header.h"

namespace qarc {

inline constexpr std::array<uint8_t, 4> kHeaderMagic{{'Q', 'A', 'R', 'C'}};
inline constexpr std::array<uint8_t, 4> kFooterMagic{{'Q', 'E', 'N', 'D'}};
// The level of the metadata parity of the older form, over the decoded index.
inline constexpr uint8_t kPlainMetadataParityLevel = 10;
// The highest level MetadataParityLevelFor gives, and MetadataParityLevelOf looks for.
inline constexpr uint8_t kMaxMetadataParityLevel = 50;

// What the metadata parity covers after the header image: the index block as stored, or (containers written
// before) the decoded index.
enum class MetadataForm { Stored, Plain };

// The header's modes, decoded at the edge: the raw fields stay in MainHeader, where the format's bytes are encoded.
// A value the format does not define is kept apart (Unknown), so it is read as neither of the defined ones.
enum class DataCompression { PerFile, Global, Unknown };  // GlobalCompression 0, 1, other
enum class ParityScheme { None, ReedSolomon, Unknown };   // FECScheme 0, 1, other
DataCompression DataCompressionOf(const MainHeader& header);
ParityScheme ParitySchemeOf(const MainHeader& header);
// EncryptionMode other than 0.
bool IsSealed(const MainHeader& header);
// FileIndexCompression 1; any other value leaves the index block as it is stored.
bool IndexIsCompressed(const MainHeader& header);

// [offset, offset + length) of a file.
struct Region {
  uint64_t offset = 0;
  uint64_t length = 0;

  // False when offset + length does not fit in 64 bits.
  bool Representable() const { return length <= UINT64_MAX - offset; }
  // Representable and ending at or before `size`.
  bool Within(uint64_t size) const { return offset <= size && length <= size - offset; }
  // Valid when Representable().
  uint64_t End() const { return offset + length; }
  bool operator==(const Region&) const = default;
};

// The writer's layout: the regions' lengths in, their offsets out.
struct ContainerLayout {
  bool split = false;
  uint64_t index = 0;
  uint64_t data = 0;
  uint64_t dataParity = 0;
  uint64_t metadataParity = 0;

  uint64_t IndexOffset() const { return HeaderSize; }
  uint64_t DataOffset() const { return IndexOffset() + index; }
  uint64_t DataParityOffset() const { return DataOffset() + data; }
  uint64_t MetadataParityOffset() const { return DataParityOffset() + dataParity; }
  uint64_t FooterOffset() const { return MetadataParityOffset() + metadataParity; }
  uint64_t Size() const { return FooterOffset() + FooterSize; }

  // FileIndexOffset/Length and FECDataOffset/Length (the fields the metadata parity already covers).
  void SetHeaderRegions(MainHeader& header) const;
  // MainIndexOffset/Length and MetadataFECBlockOffset/Length.
  void SetFooterRegions(Footer& footer) const;
};

// Data block of a single container: [FileIndexOffset + FileIndexLength, FECDataOffset). Fails with "data block
// start overflows" or "data block start %d lies after its end %d".
Result<Region> DataBlockExtent(const MainHeader& header);

// The header image the metadata parity covers: HeaderChecksum zero and ModificationTimestamp set to the creation
// time. An image already in that state (the writer's) is returned unchanged.
std::array<uint8_t, HeaderSize> MetadataHeaderImage(std::array<uint8_t, HeaderSize> header);
// A header rebuilt from the metadata parity lacks its ModificationTimestamp, which the parity does not cover: it is
// the creation time plus whole seconds, sought (up to a week on) by the stored HeaderChecksum of `stored`. Sets it
// in `header` and takes the checksum again; returns "" when the checksum confirmed the time, else why the one set
// was chosen (the stored time when it is plausible, else the creation time).
std::string RecoverModificationTime(std::array<uint8_t, HeaderSize>& header,
                                    const std::array<uint8_t, HeaderSize>& stored);
// The CRC-32 that HeaderChecksum holds for these header bytes.
uint32_t HeaderChecksumOf(const std::array<uint8_t, HeaderSize>& header);
// The bytes the metadata parity covers: the image of `header` followed by `index` (the stored index block, or the
// decoded index for the older form).
Result<Bytes> MetadataToProtect(const std::array<uint8_t, HeaderSize>& header, ByteSpan index);
// The metadata parity over MetadataToProtect(header, index) at `level`, computed by `kernel`.
Result<Bytes> MakeMetadataParity(const std::array<uint8_t, HeaderSize>& header, ByteSpan index, uint8_t level,
                                 ParityKernel kernel = ParityKernel::Fastest);
// Its length for an index of `indexLength` bytes at `level`.
uint64_t MetadataParityLength(uint64_t indexLength, uint8_t level);
// The level the writer gives the metadata parity of a container whose data parity has level `dataLevel`:
// 2 × dataLevel, at least 20 and at most kMaxMetadataParityLevel.
uint8_t MetadataParityLevelFor(uint8_t dataLevel);
// The level at which the parity of an index of `indexLength` bytes is `parityLength` bytes long, among
// 1..kMaxMetadataParityLevel: the length grows with the level for every index length, so at most one fits.
std::optional<uint8_t> MetadataParityLevelOf(uint64_t indexLength, uint64_t parityLength);

// True when `header` describes a single container whose data block carries parity.
bool HasDataParity(const MainHeader& header);

// Where the header places the metadata parity: after the data parity of a single container, after the index block
// of a split set. The header gives no length; the footer does, or MetadataParityLength. Nullopt on overflow.
std::optional<uint64_t> MetadataParityOffset(const MainHeader& header);

// What follows the data parity of a container whose header is `header` and whose metadata parity is
// `metadataParityLength` bytes long: where the metadata parity and the footer lie, the footer itself (regions from
// the header, checksum taken) and the file's size. Nullopt when the header's regions overflow.
struct ContainerTail {
  Region metadataParity;
  uint64_t footerOffset = 0;
  uint64_t size = 0;
  Footer footer;
};
std::optional<ContainerTail> TailFor(const MainHeader& header, uint64_t metadataParityLength);

// What the stored records say about themselves. Nothing here is refused: each reader picks what it needs.
struct ContainerChecks {
  bool magic = false;           // MagicNumber is "QARC"
  bool headerChecksum = false;  // HeaderChecksum matches bytes 0..276
  bool footerPresent = false;   // the file holds a header and a footer
  bool footerMagic = false;     // FooterMagic is "QEND"
  bool footerChecksum = false;  // FooterChecksum matches bytes 0..31 of the footer
  bool indexWithin = false;     // the index block lies inside the file (an empty one anywhere)
  bool dataWithin = false;      // single container: the data block is well-formed and ends inside the file
  bool dataParityWithin = false;  // single container: the data parity ends inside the file

  bool FooterSound() const { return footerPresent && footerMagic && footerChecksum; }
};

// A container as its stored header and footer describe it.
struct Container {
  uint64_t fileSize = 0;
  std::array<uint8_t, HeaderSize> storedHeader{};
  MainHeader header;
  Footer footer;  // the file's last FooterSize bytes, when footerPresent; zeros otherwise
  ContainerChecks checks;

  bool split = false;  // isSplit(header)
  Region index;        // FileIndexOffset, FileIndexLength
  Region data;         // single container, when DataBlockExtent succeeds; else empty
  Region dataParity;   // single container: FECDataOffset, FECDataLength; else empty
  Region footerAt;     // where the footer really lies: the last FooterSize bytes (when footerPresent)
};

// Decodes `headerBytes` (at least HeaderSize bytes) and, when given, `footerBytes` (the file's last FooterSize
// bytes), for a file of `fileSize` bytes.
Container DecodeContainer(ByteSpan headerBytes, std::optional<ByteSpan> footerBytes, uint64_t fileSize);

// Reads the header and, when the file is long enough, the footer of `file`, and decodes them. Fails only when a
// read fails: the header's read errors come as the read gives them ("EOF", "unexpected EOF", ...).
Result<Container> ReadContainer(const fs::File& file);

}  // namespace qarc
