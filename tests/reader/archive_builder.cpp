/*
 * Builds archive containers and split sets in memory from file contents. AddFile gathers stored
 * bytes together with the records that locate them; Container and Split turn these into data
 * blocks, compress and seal them as the settings ask, and leave Assemble to join header, index,
 * data and footer. `global` is read when a file is added and again when the blocks are made, so it
 * has to stay the same in between: it decides whether `stored` holds plain contents or finished
 * frames. The free functions at the end encode CBOR items byte by byte, without going through
 * SerializeIndex.
 */
#include "reader/archive_builder.h"

#include <algorithm>
#include <stdexcept>

#include "base/clock.h"
#include "base/random.h"
#include "format/crc32.h"
#include "protect/zstd_profile.h"

namespace qarc::craft {

size_t ArchiveBuilder::AddFile(const std::string& path, std::string_view content, uint16_t permissions) {
  FileEntry e;
  e.Path = path;
  e.Type = "file";
  auto uuid = RandomSource().NewUUIDv4();
  e.UUID.assign(uuid.begin(), uuid.end());
  e.Permissions = permissions;
  size_t slash = path.rfind('/');
  e.OriginalFilename = slash == std::string::npos ? path : path.substr(slash + 1);
  e.UncompressedSize = content.size();
  e.Checksum = Crc32Compute(AsBytes(content));
  // Taken before the append, so that the growth of `stored` gives DataSize below. With `global`
  // set, "hello" followed by "abc" puts the second record at offset 5 with size 3; otherwise both
  // numbers count frame bytes, while UncompressedSize and Checksum describe the plain content.
  e.DataOffset = stored.size();
  if (global) {
    stored.insert(stored.end(), content.begin(), content.end());
  } else {
    ZstdEncoder encoder(3);
    Bytes frame = encoder.Compress(AsBytes(content));
    stored.insert(stored.end(), frame.begin(), frame.end());
    e.Compression = 1;
  }
  e.DataSize = stored.size() - e.DataOffset;
  entries.push_back(std::move(e));
  return entries.size() - 1;
}

// Salt and iteration count don't change between calls, so the index and every data block of one
// builder are sealed with the same key.
std::optional<SecretKey> ArchiveBuilder::Key() const {
  if (password.empty()) return std::nullopt;
  return DeriveKey(password, salt_, kdfIterations);
}

// Each call takes the current time and a new UUID, so two headers from the same builder differ. A
// caller that needs the same header twice has to keep the first one.
MainHeader ArchiveBuilder::Header() const {
  Config config;
  config.GlobalCompression = global;
  config.EncryptionMode = password.empty() ? 0 : 1;
  config.KDFIterations = kdfIterations;
  const int64_t now = Clock().NowUnixSeconds();
  if (password.empty()) return createHeader(config, std::nullopt, std::nullopt, now, RandomSource().NewUUIDv4());
  return createHeader(config, ByteSpan(salt_), ByteSpan(salt_), now, RandomSource().NewUUIDv4());
}

// Throws on a sealing error, since the return type has no room for one.
Bytes ArchiveBuilder::SealIfNeeded(Bytes plain) const {
  auto key = Key();
  if (!key) return plain;
  auto sealed = EncryptAESGCM(plain, *key, RandomSource());
  if (!sealed) throw std::runtime_error(sealed.error().message());
  return std::move(*sealed);
}

// Compression comes before sealing because ciphertext has no redundancy left to compress. The
// records are a parameter so that a split set can index its chunks instead of `entries`.
Bytes ArchiveBuilder::IndexBlock(const std::vector<FileEntry>& records) const {
  Bytes cbor = SerializeIndex(records);
  return SealIfNeeded(ZstdEncoder::ForIndex().Compress(cbor));
}

// The region fields are set before each checksum is stamped, and encoding comes last. With an
// index of 100 bytes and 50 bytes of data, FECDataOffset is HeaderSize + 150, which is also where
// the footer starts, as the parity length is 0.
Bytes ArchiveBuilder::Assemble(MainHeader header, ByteSpan indexBlock, ByteSpan dataBlock) {
  header.FileIndexOffset = HeaderSize;
  header.FileIndexLength = indexBlock.size();
  header.FECDataOffset = HeaderSize + indexBlock.size() + dataBlock.size();
  header.FECDataLength = 0;
  header.UpdateChecksum();
  Footer footer;
  footer.MainIndexOffset = HeaderSize;
  footer.MainIndexLength = indexBlock.size();
  footer.MetadataFECBlockOffset = header.FECDataOffset;
  footer.UpdateChecksum();
  Bytes out;
  auto h = header.Encode();
  auto f = footer.Encode();
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), indexBlock.begin(), indexBlock.end());
  out.insert(out.end(), dataBlock.begin(), dataBlock.end());
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

Bytes ArchiveBuilder::Container() const {
  Bytes data = stored;
  if (global) {
    data.clear();
    ZstdEncoder encoder(3);
    // Frames are cut without regard to file boundaries: 10 stored bytes with a frameSize of 4 give
    // frames of 4, 4 and 2 bytes. If nothing is stored, the step may be 0, but the loop then never
    // runs and the block stays empty.
    const size_t frame = frameSize > 0 ? size_t(frameSize) : stored.size();
    for (size_t at = 0; at < stored.size(); at += frame)
      encoder.CompressAppend(ByteSpan(stored).subspan(at, std::min(frame, stored.size() - at)), data);
  }
  return Assemble(Header(), IndexBlock(), SealIfNeeded(std::move(data)));
}

// With `global` set, files "aaaa" and "bbbb" and a blockSize of 6 give three chunks: 4 bytes at
// offset 0 of block 0, 2 bytes at offset 4 of block 0, and 2 bytes at offset 0 of block 1.
// blockSize must be above 0, or no round would take a byte.
SplitSet ArchiveBuilder::Split(uint64_t blockSize) const {
  std::vector<FileEntry> chunks;
  std::vector<Bytes> blocks(1);
  for (const FileEntry& file : entries) {
    auto group = RandomSource().NewUUIDv4();
    uint64_t pos = file.DataOffset, left = file.DataSize;
    uint32_t index = 0;
    size_t first = chunks.size();
    do {
      // A new block is opened only when another chunk needs a place, so 12 bytes cut at 6 end with
      // two blocks and no empty third one.
      if (blocks.back().size() == blockSize) blocks.emplace_back();
      uint64_t take = std::min<uint64_t>(left, blockSize - blocks.back().size());
      // The copy keeps the whole file's UncompressedSize and Checksum; only the location and the
      // chunk fields are replaced, with DataOffset now counted from the start of the block.
      FileEntry c = file;
      c.ChunkGroupId.assign(group.begin(), group.end());
      c.ChunkIndex = index++;
      c.BlockFileIndex = static_cast<uint32_t>(blocks.size() - 1);
      c.DataOffset = blocks.back().size();
      c.DataSize = take;
      blocks.back().insert(blocks.back().end(), stored.begin() + pos, stored.begin() + pos + take);
      chunks.push_back(std::move(c));
      pos += take;
      left -= take;
    } while (left > 0);
    // The number of chunks is known only once the file has been cut up, so it is filled in
    // afterwards, from the file's first chunk on.
    for (size_t i = first; i < chunks.size(); ++i) chunks[i].TotalChunks = index;
  }
  return SplitFrom(chunks, blocks);
}

SplitSet ArchiveBuilder::SplitFrom(const std::vector<FileEntry>& chunks, const std::vector<Bytes>& plainBlocks) const {
  SplitSet set;
  for (const Bytes& plain : plainBlocks) {
    // An empty block is left empty instead of becoming a frame without content; with a password it
    // is still sealed.
    Bytes data = global && !plain.empty() ? ZstdEncoder(3).Compress(plain) : plain;
    set.blocks.push_back(SealIfNeeded(std::move(data)));
  }
  Bytes index = IndexBlock(chunks);
  set.indexContainer = Assemble(Header(), index, {});
  // A split set's index container has no data block and FECDataOffset = FECDataLength = 0 (its checksum stamped
  // again).
  MainHeader header = *MainHeader::Decode(set.indexContainer);
  // Changes the header decoded from the container, because a second call of Header() would bring
  // another UUID. The footer keeps the offset that Assemble gave it.
  header.FECDataOffset = 0;
  header.UpdateChecksum();
  const auto encoded = header.Encode();
  std::copy(encoded.begin(), encoded.end(), set.indexContainer.begin());
  return set;
}

namespace {

// Encodes the start of a CBOR item in its shortest form: the major type in the top three bits,
// then the value itself if below 24, or a code for 1, 2, 4 or 8 big-endian bytes that follow. For
// major type 3, a length of 5 gives 0x65 and a length of 200 gives 0x78 0xC8.
Bytes head(uint8_t major, uint64_t v) {
  Bytes out;
  uint8_t m = uint8_t(major << 5);
  if (v < 24) {
    out.push_back(uint8_t(m | v));
  } else {
    int n = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffffull ? 4 : 8;
    out.push_back(uint8_t(m | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27)));
    for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
  }
  return out;
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

Bytes CborText(std::string_view s) {
  Bytes out = head(3, s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
Bytes CborBytes(ByteSpan b) {
  Bytes out = head(2, b.size());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
Bytes CborUint(uint64_t v) { return head(0, v); }

// Keys are written in the given order, duplicates included. Each value is appended as it is, so it
// must be exactly one complete item, or the pair count in the map's head no longer fits.
Bytes CborArrayOfMaps(const std::vector<std::vector<CborPair>>& records) {
  Bytes out = head(4, records.size());
  for (const auto& pairs : records) {
    append(out, head(5, pairs.size()));
    for (const CborPair& p : pairs) {
      append(out, CborText(p.key));
      append(out, p.value);
    }
  }
  return out;
}

// Both times are written as 0, whatever the entry holds.
std::vector<CborPair> CborPairsOf(const FileEntry& e) {
  return {
      {"path", CborText(e.Path)},
      {"type", CborText(e.Type)},
      {"uuid", CborBytes(e.UUID)},
      {"creation_time", CborUint(0)},
      {"modification_time", CborUint(0)},
      {"permissions", CborUint(e.Permissions)},
      {"status", CborUint(e.Status)},
      {"original_filename", CborText(e.OriginalFilename)},
      {"uncompressed_size", CborUint(e.UncompressedSize)},
      {"checksum", CborUint(e.Checksum)},
      {"data_offset", CborUint(e.DataOffset)},
      {"data_size", CborUint(e.DataSize)},
      {"compression", CborUint(e.Compression)},
      {"block_file_index", CborUint(e.BlockFileIndex)},
      {"chunk_group_id", CborBytes(e.ChunkGroupId)},
      {"chunk_index", CborUint(e.ChunkIndex)},
      {"total_chunks", CborUint(e.TotalChunks)},
  };
}

}  // namespace qarc::craft
