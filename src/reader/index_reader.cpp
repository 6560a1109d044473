#include "reader/index_reader.h"

#include <new>

#include "base/fs.h"
#include "base/memory.h"
#include "protect/seal_stream.h"
#include "protect/zstd_decoder.h"
#include "protect/zstd_profile.h"
#include "reader/extract.h"

namespace qarc {

Error regionPastEndError(uint64_t offset, uint64_t fileSize) {
  return Error(ErrorKind::Corrupt, offset >= fileSize ? "EOF" : "unexpected EOF");
}

namespace {

// A hostile header could otherwise make the reader spend minutes deriving a key before anything can be checked
// (the header is not authenticated), or grow an index far beyond what the record limit lets it hold. A count beyond
// the limit is refused as a damaged field (Corrupt), like the decoder's limits: `test` reports it as damage.
constexpr uint64_t kMaxKDFIterations = 10'000'000;

// The index block as stored: the region is compared with the file's size (overflow-safe) before any buffer.
Result<Bytes> readIndexBlock(const fs::File& file, const MainHeader& header) {
  auto size = file.Size();
  if (!size) return Forward(size);
  const Region index{header.FileIndexOffset, header.FileIndexLength};
  if (index.length > 0 && !index.Within(*size)) return Fail(regionPastEndError(index.offset, *size));
  Bytes block;
  if (auto s = TryResize(block, index.length); !s) return Forward(s);
  if (auto s = file.ReadExactAt(index.offset, block); !s) return Forward(s);
  return block;
}

// The compressed index decoded as it is decompressed, so that its plain bytes are never held whole. Their number
// comes first: from the frames' declared sizes, or from decompressing once without keeping anything, which also
// finds damage in the compressed bytes before any record is decoded, as decompressing whole did.
Result<std::vector<FileEntry>> decodeCompressedIndex(Bytes& block, uint64_t& plainSize) {
  std::optional<uint64_t> total = ZstdDeclaredSize(block);
  if (!total) {
    ZstdReader counter(block, kMaxIndexSize);
    Bytes scratch(size_t(1) << 20);
    total = 0;
    for (;;) {
      auto n = counter.Read(scratch);
      if (!n) return Fail(wrap("failed to decompress index", n.error()));
      if (*n == 0) break;
      *total += *n;
    }
  }
  plainSize = *total;
  ZstdReader reader(block, kMaxIndexSize);
  bool fault = false;
  // The compressed bytes read are given back as the records grow (tens of megabytes for a million records).
  uint64_t released = 0;
  auto entries = DeserializeIndexStream(*total, [&](MutableByteSpan out) -> Result<size_t> {
    auto n = reader.Read(out);
    fault = fault || !n;
    if (const uint64_t consumed = reader.InputConsumed(); consumed >= released + (uint64_t(4) << 20)) {
      ReleasePages(block.data() + released, size_t(consumed - released));
      released = consumed;
    }
    return n;
  });
  if (!entries) return Fail(wrap(fault ? "failed to decompress index" : "failed to deserialize index", entries.error()));
  return entries;
}

}  // namespace

uint64_t MaxStoredIndexSize() { return ZstdCompressBound(kMaxIndexSize) + AESPrefixSize; }

Result<OpenedIndex> openFileIndex(const std::string& filePath, std::string_view password) {
  auto file = fs::File::OpenRead(filePath);
  if (!file) return Forward(file);
  return openContainerIndex(*file, ReadContainer(*file), password);
}

Result<OpenedIndex> openContainerIndex(const fs::File& file, const Result<Container>& container,
                                       std::string_view password) {
  // Only the magic is required: a container whose checksums, footer or parity are damaged still opens.
  if (!container) return Fail(wrap("failed to read header", container.error()));
  if (!container->checks.magic) return Fail(ErrorKind::Corrupt, "invalid header magic number");
  return openIndexBlock(file, container->header, password, false);
}

Result<OpenedIndex> openIndexBlock(const fs::File& file, const MainHeader& headerIn, std::string_view password,
                                   bool keepPlain) {
  auto block = readIndexBlock(file, headerIn);
  if (!block) return Fail(wrap("failed to read index block", block.error()));
  return openIndexBytes(std::move(*block), headerIn, password, keepPlain);
}

Result<OpenedIndex> openIndexBytes(Bytes block, const MainHeader& headerIn, std::string_view password,
                                   bool keepPlain) {
  const MainHeader* header = &headerIn;
  OpenedIndex opened;
  opened.header = *header;
  if (IsSealed(*header)) {
    if (password.empty()) return Fail(ErrorKind::Usage, "password required for this archive");
    if (header->KDFIterations > kMaxKDFIterations)
      return Fail(ErrorKind::Corrupt, "key derivation iterations " + std::to_string(header->KDFIterations) +
                                           " exceed the limit of " + std::to_string(kMaxKDFIterations));
    opened.readKey = DeriveKey(password, header->ReadSalt, static_cast<int64_t>(header->KDFIterations));
    auto plain = DecryptAESGCM(block, *opened.readKey);
    if (!plain) return Fail(wrap("failed to decrypt index", plain.error()));
    block = std::move(*plain);
  }
  if (IndexIsCompressed(*header) && !keepPlain) {
    auto entries = decodeCompressedIndex(block, opened.plainSize);
    if (!entries) return Forward(entries);
    opened.entries = std::move(*entries);
    return opened;
  }
  if (IndexIsCompressed(*header)) {
    auto plain = ZstdDecompress(block, kMaxIndexSize);
    if (!plain) return Fail(wrap("failed to decompress index", plain.error()));
    block = std::move(*plain);
  }
  opened.plainSize = block.size();
  auto entries = keepPlain ? DeserializeIndex(ByteSpan(block)) : DeserializeIndex(std::move(block));
  if (!entries) return Fail(wrap("failed to deserialize index", entries.error()));
  opened.entries = std::move(*entries);
  if (keepPlain) opened.plain = std::move(block);
  return opened;
}

Result<bool> ArchiveIsSealed(const std::string& filePath) {
  auto file = fs::File::OpenRead(filePath);
  if (!file) return Forward(file);
  auto container = ReadContainer(*file);
  if (!container) return Forward(container);
  return IsSealed(container->header);
}

Result<IndexContents> ReadFileIndex(const std::string& filePath, std::string_view password) {
  auto opened = openFileIndex(filePath, password);
  if (!opened) return Forward(opened);
  return IndexContents{std::move(opened->entries), opened->header};
}

}  // namespace qarc
