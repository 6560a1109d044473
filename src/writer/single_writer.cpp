// One container: header, index block, data block, data parity, metadata parity, footer.
#include <unistd.h>

#include <cerrno>
#include <new>

#include "base/memory.h"
#include "base/fs.h"
#include "protect/fec.h"
#include "protect/fec_stream.h"
#include "protect/zstd_profile.h"
#include "writer/container_parts.h"
#include "writer/create.h"

namespace qarc {
namespace {

Status writeSingle(const std::string& outputFilePath, const std::vector<FileEntry>& fileIndex, Bytes data,
                   const Config& config, const KeyMaterial& keys, std::ostream& out) {
  if (auto s = checkIndexRecordCount(fileIndex.size()); !s) return s;

  // The entries keep their offsets into the plain buffer; the data block is compressed as a whole, then sealed.
  if (config.GlobalCompression) {
    out << "\nApplying global compression...\n" << std::flush;
    // Appending into a new buffer keeps the frame where the encoder wrote it (no second copy at the peak).
    Bytes frame;
    ReserveLarge(frame, data.size() + data.size() / 128 + (64u << 10));  // more than the largest frame
    ZstdEncoder(config.CompressionLevel).CompressAppend(data, frame);
    data = std::move(frame);
  }
  auto sealed = sealIfConfigured(std::move(data), config, keys);
  if (!sealed) return Fail(sealed.error());
  const Bytes& dataBlock = *sealed;

  auto index = makeIndexBlock(fileIndex, config, keys);
  if (!index) return Fail(index.error());

  MainHeader header = newHeader(config, keys);
  const uint64_t H = HeaderSize, I = index->stored.size(), D = dataBlock.size();
  header.FileIndexOffset = H;
  header.FileIndexLength = I;
  header.FECDataOffset = H + I + D;  // set even without parity: a single container never has 0 here

  Bytes dataParity;
  if (config.FECScheme == 1) {
    auto parity = CreateFEC(dataBlock, config.FECLevel);
    if (!parity) return Fail(parity.error());
    dataParity = std::move(*parity);
  }
  header.FECDataLength = dataParity.size();

  auto metaParity = metadataParity(header, index->uncompressed, config);
  if (!metaParity) return Fail(metaParity.error());

  Footer footer;
  footer.MainIndexOffset = H;
  footer.MainIndexLength = I;
  footer.MetadataFECBlockOffset = H + I + D + dataParity.size();
  footer.MetadataFECBlockLength = metaParity->size();
  finishRecords(header, footer);

  const ByteSpan regions[] = {index->stored, dataBlock, dataParity, *metaParity};
  if (auto s = writeContainer(outputFilePath, header, regions, footer); !s) return s;
  out << "\nFile '" << outputFilePath << "' created successfully.\n" << std::flush;
  return Ok();
}

// The same container when the stored data has spilled to a scratch file. The index block's length is known before
// it is sealed (a seal adds 28 bytes), so the data block can go straight to its place in the output file: it is
// compressed and sealed there in one streaming pass, its parity computed from positioned reads of it, and the index,
// the records and the seal prefix are written into their places around it. Random draws keep their order (the data
// block's nonce, then the index's). The bytes are those of writeSingle, except that a large block may be compressed
// into different (equally valid) frames.
Status writeSingleStreamed(const std::string& outputFilePath, const std::vector<FileEntry>& fileIndex,
                           SpillBuffer data, const Config& config, const KeyMaterial& keys, std::ostream& out) {
  if (auto s = checkIndexRecordCount(fileIndex.size()); !s) return s;
  const bool sealed = config.EncryptionMode != 0;

  IndexBlock index;
  index.uncompressed = SerializeIndex(fileIndex);
  index.stored = ZstdEncoder::ForIndex().Compress(index.uncompressed);
  const uint64_t H = HeaderSize, I = index.stored.size() + (sealed ? AESPrefixSize : 0);

  auto file = fs::AtomicFile::Create(outputFilePath, 0666);
  if (!file) return Fail(file.error());
  auto failed = [&](const Status& s) {
    const int err = s.error().sys_errno();
    return err != 0 ? Fail(fs::SysError("write", outputFilePath, err)) : Fail(s.error());
  };
  // Header and index block are written into their places at the end.
  if (auto s = file->file().WriteAt(0, Bytes(size_t(H + I))); !s) return failed(s);
  uint64_t D = 0;
  const ByteSink toOutput = [&](ByteSpan stored) -> Status {
    if (auto s = file->file().WriteAt(H + I + D, stored); !s) return s;
    D += stored.size();
    return Ok();
  };

  if (config.GlobalCompression) out << "\nApplying global compression...\n" << std::flush;
  if (config.GlobalCompression || sealed) {
    auto writer = StoredBlockWriter::Start(data.size(), config, keys, toOutput);
    if (!writer) return Fail(writer.error());
    Bytes buffer;
    if (auto s = forEachPiece(data, 0, data.size(), buffer, [&](ByteSpan p) { return writer->Update(p); }); !s)
      return failed(s);
    auto prefix = writer->Finish();
    if (!prefix) return Fail(prefix.error());
    if (*prefix)
      if (auto s = file->file().WriteAt(H + I, **prefix); !s) return failed(s);
  } else {
    if (::lseek(file->file().fd(), off_t(H + I), SEEK_SET) < 0) return Fail(fs::SysError("write", outputFilePath, errno));
    if (auto s = data.CopyTo(0, data.size(), file->file()); !s) return failed(s);
    D = data.size();
  }
  data = SpillBuffer(fs::Dir(outputFilePath), outputFilePath);  // the plain bytes are no longer needed

  auto storedIndex = sealIfConfigured(std::move(index.stored), config, keys);
  if (!storedIndex) return Fail(storedIndex.error());
  if (storedIndex->size() != I) return Fail("sealed index block of unexpected length");
  if (auto s = file->file().WriteAt(H, *storedIndex); !s) return failed(s);

  MainHeader header = newHeader(config, keys);
  header.FileIndexOffset = H;
  header.FileIndexLength = I;
  header.FECDataOffset = H + I + D;

  uint64_t P = 0;
  if (config.FECScheme == 1) {
    P = FECLength(D, config.FECLevel);
    fs::File& f = file->file();
    auto s = CreateFECStream(
        D, config.FECLevel, [&](uint64_t off, MutableByteSpan to) { return f.ReadExactAt(H + I + off, to); },
        [&](uint64_t off, ByteSpan from) { return f.WriteAt(H + I + D + off, from); });
    if (!s) return failed(s);
  }
  header.FECDataLength = P;

  auto metaParity = metadataParity(header, index.uncompressed, config);
  if (!metaParity) return Fail(metaParity.error());

  Footer footer;
  footer.MainIndexOffset = H;
  footer.MainIndexLength = I;
  footer.MetadataFECBlockOffset = H + I + D + P;
  footer.MetadataFECBlockLength = metaParity->size();
  finishRecords(header, footer);

  const auto footerBytes = footer.Encode();
  const auto headerBytes = header.Encode();
  if (auto s = file->file().WriteAt(H + I + D + P, *metaParity); !s) return failed(s);
  if (auto s = file->file().WriteAt(H + I + D + P + metaParity->size(), footerBytes); !s) return failed(s);
  if (auto s = file->file().WriteAt(0, headerBytes); !s) return failed(s);
  if (auto s = file->Commit(); !s) return s;
  out << "\nFile '" << outputFilePath << "' created successfully.\n" << std::flush;
  return Ok();
}

}  // namespace

Status writeSingleArchive(const std::string& outputFilePath, const std::vector<FileEntry>& fileIndex,
                          SpillBuffer fileDataBlock, const Config& config, const KeyMaterial& keys, std::ostream& out) {
  try {
    if (fileDataBlock.spilled())
      return writeSingleStreamed(outputFilePath, fileIndex, std::move(fileDataBlock), config, keys, out);
    return writeSingle(outputFilePath, fileIndex, fileDataBlock.TakeMemory(), config, keys, out);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory while writing " + outputFilePath);
  }
}

Status writeSingleArchive(const std::string& outputFilePath, const std::vector<FileEntry>& fileIndex,
                          Bytes fileDataBlockBytes, const Config& config, const KeyMaterial& keys, std::ostream& out) {
  return writeSingleArchive(outputFilePath, fileIndex,
                            SpillBuffer::FromBytes(std::move(fileDataBlockBytes), fs::Dir(outputFilePath),
                                                   outputFilePath),
                            config, keys, out);
}

}  // namespace qarc
