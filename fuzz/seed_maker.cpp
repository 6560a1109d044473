// Writes the seed corpora of the fuzz targets with our own writer: small containers of every kind (the sealed ones
// with a single key-derivation iteration), their indexes and sealed payloads.
//   seed_maker OUT_DIR     (creates OUT_DIR/<target>/...)
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "format/file_entry.h"
#include "protect/seal.h"
#include "protect/zstd_profile.h"
#include "writer/create.h"

namespace {

// Builds a small source tree in a scratch directory, archives it once per row of a table of
// settings, and stores each archive with its block files as one seed. Index, compressed and sealed
// seeds are then made directly from memory. The delimiter, password and key inputs must match
// those in the fuzz targets, or the seeds would stop at their first checks. The scratch directory
// is removed last, since the archives are read back from it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the file is complete before a later
// step reads it. The parent directory must already exist.
void Put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: seed_maker OUT_DIR\n";
    return 2;
  }
  std::string out = argv[1];
  std::string work = out + "/.work";
  for (const char* t : {"archive_fuzz", "index_fuzz", "zstd_fuzz", "zstd_diff_fuzz", "seal_fuzz"}) (void)qarc::fs::MakeDirs(out + "/" + t, 0755);
  (void)qarc::fs::MakeDirs(work + "/src/sub", 0755);
  Put(work + "/src/a.txt", "hello hello hello hello\n");
  Put(work + "/src/empty", "");
  std::string mixed;
  // Each byte is bits 3 to 10 of the product: i = 1 gives 7919 >> 3 = 989, stored as 221.
  for (int i = 0; i < 3000; ++i) mixed += char((i * 7919) >> 3);
  Put(work + "/src/sub/b.bin", mixed);

  struct Kind {
    const char* name;
    bool global, sealed;
    uint8_t fec;
    int64_t split;
  } kinds[] = {{"perfile", false, false, 0, 0},        {"global", true, false, 0, 0},
               {"sealed", false, true, 0, 0},          {"global_sealed_fec", true, true, 10, 0},
               {"fec50", false, false, 50, 0},         {"split", false, false, 0, 1024},
               {"split_global_sealed", true, true, 1, 1500}};
  const std::string delimiter = "\n--QARC-BLOCK--\n";
  for (const Kind& k : kinds) {
    qarc::Config cfg;
    cfg.GlobalCompression = k.global;
    cfg.EncryptionMode = k.sealed ? 1 : 0;
    // The archive target opens every input with this same password.
    cfg.ReadPassword = k.sealed ? "pw" : "";
    // That target passes over sealed inputs asking for more than 64 iterations, so a higher count
    // here would waste the seed.
    cfg.KDFIterations = 1;
    cfg.FECScheme = k.fec ? 1 : 0;
    cfg.FECLevel = k.fec;
    cfg.SplitSize = k.split;
    std::ostringstream log;
    std::string archive = work + "/" + k.name + ".qarc";
    if (auto s = qarc::CreateQARCArchive(archive, {work + "/src"}, cfg, log); !s) {
      std::cerr << k.name << ": " << s.error().message() << "\n";
      return 1;
    }
    std::string seed = Slurp(archive);
    // A zero split skips the loop. Otherwise blocks are numbered from 0 and the first absent one
    // ends it; block 0 becomes part 1 of the seed, which the target writes back as a.qarc0.
    for (int n = 0; k.split; ++n) {
      struct stat st {};
      std::string block = archive + std::to_string(n);
      if (stat(block.c_str(), &st) != 0) break;
      seed += delimiter + Slurp(block);
    }
    Put(out + "/archive_fuzz/" + k.name, seed);
  }

  std::vector<qarc::FileEntry> entries(2);
  entries[0].Path = "dir/file.txt";
  entries[0].Type = "file";
  entries[0].UUID.assign(16, 0x42);
  entries[0].CreationTime = -5;
  entries[1].Path = "x";
  entries[1].ChunkGroupId.assign(16, 7);
  entries[1].TotalChunks = 2;
  auto cbor = qarc::SerializeIndex(entries);
  const std::string indexFrame = [&] {
    auto z = qarc::ZstdEncoder::ForIndex().Compress(cbor);
    return std::string(z.begin(), z.end());
  }();
  const std::string textFrame = [&] {
    auto z = qarc::ZstdEncoder(1).Compress(qarc::AsBytes(mixed + mixed));
    return std::string(z.begin(), z.end());
  }();
  Put(out + "/zstd_fuzz/index.zst", indexFrame);
  Put(out + "/zstd_fuzz/text.zst", textFrame);
  // The differential target also gets a sequence: a frame, a skippable frame (magic 0x184D2A53, 5 bytes), a frame.
  Put(out + "/zstd_diff_fuzz/index.zst", indexFrame);
  Put(out + "/zstd_diff_fuzz/text.zst", textFrame);
  // The explicit length keeps the zero bytes, where a plain C string would end early: 4 bytes of
  // magic, 4 of little-endian size and 5 of payload make 13.
  const std::string skippable("\x53\x2A\x4D\x18\x05\x00\x00\x00skip!", 13);
  Put(out + "/zstd_diff_fuzz/sequence.zst", textFrame + skippable + indexFrame);
  // Same password, salt and count as the seal target's key, so this payload passes its tag check
  // there.
  const qarc::SecretKey key = qarc::DeriveKey("fuzz", qarc::AsBytes("salt"), 1);
  auto sealed = qarc::EncryptAESGCM(qarc::AsBytes("sealed payload"), key, qarc::RandomSource());
  Put(out + "/seal_fuzz/payload", std::string(sealed->begin(), sealed->end()));
  std::system(("rm -rf '" + work + "'").c_str());
  return 0;
}
