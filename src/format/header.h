// The fixed records of a container: MainHeader (331 bytes, at offset 0) and Footer (40 bytes, the last bytes).
//
// MainHeader, packed little-endian:
//   0 MagicNumber[4] "QARC" | 4 FormatVersionMajor u16 | 6 FormatVersionMinor u16 | 8 ContainerUUID[16]
//  24 CreationTimestamp i64 | 32 ModificationTimestamp i64 | 40 EditVersion u32 | 44 CreatingSystem[32]
//  76 SoftwareVersion[32] | 108 FileIndexOffset u64 | 116 FileIndexLength u64 | 124 FileIndexCompression u8
// 125 GlobalCompression u8 | 126 EncryptionMode u8 | 127 ReadSalt[64] | 191 WriteSalt[64] | 255 KDFIterations u32
// 259 FECScheme u8 | 260 FECLevel u8 | 261 FECDataOffset u64 | 269 FECDataLength u64 | 277 HeaderChecksum u32
// 281 Reserved[50]
// HeaderChecksum = CRC-32 of bytes 0..276.
//
// Footer, packed little-endian:
//   0 MainIndexOffset u64 | 8 MainIndexLength u64 | 16 MetadataFECBlockOffset u64 | 24 MetadataFECBlockLength u64
//  32 FooterChecksum u32 (CRC-32 of bytes 0..31) | 36 FooterMagic[4] "QEND"
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "format/config.h"

namespace qarc {

constexpr size_t HeaderSize = 331;
constexpr size_t FooterSize = 40;
constexpr size_t HeaderChecksumOffset = 277;
constexpr char kCreatingSystem[] = "QARC Archive";  // 12 ASCII characters
constexpr char kSoftwareVersion[] = "1.0.4";

struct MainHeader {
  std::array<uint8_t, 4> MagicNumber{};
  uint16_t FormatVersionMajor = 0;
  uint16_t FormatVersionMinor = 0;
  std::array<uint8_t, 16> ContainerUUID{};
  int64_t CreationTimestamp = 0;
  int64_t ModificationTimestamp = 0;
  uint32_t EditVersion = 0;
  std::array<uint8_t, 32> CreatingSystem{};
  std::array<uint8_t, 32> SoftwareVersion{};
  uint64_t FileIndexOffset = 0;
  uint64_t FileIndexLength = 0;
  uint8_t FileIndexCompression = 0;
  uint8_t GlobalCompression = 0;
  uint8_t EncryptionMode = 0;
  std::array<uint8_t, 64> ReadSalt{};
  std::array<uint8_t, 64> WriteSalt{};
  uint32_t KDFIterations = 0;
  uint8_t FECScheme = 0;
  uint8_t FECLevel = 0;
  uint64_t FECDataOffset = 0;
  uint64_t FECDataLength = 0;
  uint32_t HeaderChecksum = 0;
  std::array<uint8_t, 50> Reserved{};

  // Exactly HeaderSize bytes, fields as they stand (HeaderChecksum included).
  std::array<uint8_t, HeaderSize> Encode() const;
  // Decodes the first HeaderSize bytes; checks nothing else. Fails only when fewer bytes are given.
  static Result<MainHeader> Decode(ByteSpan bytes);
  // Sets HeaderChecksum to the CRC-32 of the first 277 encoded bytes.
  void UpdateChecksum();
};

struct Footer {
  uint64_t MainIndexOffset = 0;
  uint64_t MainIndexLength = 0;
  uint64_t MetadataFECBlockOffset = 0;
  uint64_t MetadataFECBlockLength = 0;
  uint32_t FooterChecksum = 0;
  std::array<uint8_t, 4> FooterMagic{{'Q', 'E', 'N', 'D'}};

  std::array<uint8_t, FooterSize> Encode() const;
  // Decodes the first FooterSize bytes; checks nothing else. Fails only when fewer bytes are given.
  static Result<Footer> Decode(ByteSpan bytes);
  // Sets FooterChecksum to the CRC-32 of the four 64-bit fields as encoded.
  void UpdateChecksum();
};

// A new header: magic, versions, `containerUUID` (a fresh version-4 UUID), both timestamps at `createdUnixSeconds`,
// identification texts, settings from `config`, salts (first 64 bytes; absent -> zeros). Region fields and
// HeaderChecksum stay 0.
MainHeader createHeader(const Config& config, std::optional<ByteSpan> readSalt, std::optional<ByteSpan> writeSalt,
                        int64_t createdUnixSeconds, const std::array<uint8_t, 16>& containerUUID);

// Ticks: 100-ns units since 0001-01-01 UTC.
int64_t UnixTicksToNetTicks(int64_t unixSeconds);
// The whole Unix second that `ticks` falls in (rounded down).
int64_t NetTicksToUnixSeconds(int64_t ticks);

// The index container of a split set has FECDataOffset == FECDataLength == 0.
bool isSplit(const MainHeader& header);

// "%s%d": the index container's path followed by the block number.
std::string DataBlockPath(const std::string& indexPath, uint32_t blockIndex);

}  // namespace qarc
