/*
 * Checks how a container's regions are laid out, bounded, decoded and protected by parity, using
 * archives assembled in memory. Build makes a sound container of a chosen kind and keeps the
 * layout, header and index it used, so a test can compare what the decoding functions report with
 * what was put in. Decode hands such bytes to DecodeContainer as a reader would, with a footer
 * only when there is room for one. Damage tests change a copy of the bytes and look at the
 * individual checks, while the layout and overflow tests work on bare headers and regions. Only
 * the last test goes through a real file.
 */
#include "format/container.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/fs.h"
#include "format/crc32.h"
#include "protect/fec.h"
#include "reader/archive_builder.h"
#include "test_util.h"

namespace qarc {
namespace {

using craft::kFECDataLengthAt;
using craft::kFECDataOffsetAt;
using craft::kModificationAt;
using craft::kReservedAt;
constexpr size_t kIndexLengthAt = craft::kFileIndexLengthAt;

// A container assembled region by region the way the writers lay it out, with real parity: the index and data
// bytes are arbitrary (nothing here reads them).
struct Built {
  // Header, index, data, data parity, metadata parity and footer, back to back with no gaps.
  Bytes file;
  // Holds lengths only; the offsets are derived from them, so a length has to be set before any
  // region that follows it is asked for.
  ContainerLayout layout;
  // Taken after the last timestamp change and the checksum update, so encoding it gives the first
  // HeaderSize bytes of the file.
  MainHeader header;  // as stored
  Bytes index;        // the index block as stored
};

// Order matters here: each length goes into the layout before the header or footer that records it
// is filled, and the header's regions are set before the metadata parity that covers them is
// computed. A split container gets neither data nor data parity, whatever dataLength says. The
// random bytes come from fixed seeds.
Built Build(bool split, bool parity, uint64_t dataLength = 1000) {
  Built b;
  Bytes index = test::RandomBytes(57, 1);
  b.index = index;
  Bytes data = split ? Bytes{} : test::RandomBytes(dataLength, 3);
  MainHeader h;
  h.MagicNumber = kHeaderMagic;
  h.CreationTimestamp = h.ModificationTimestamp = UnixTicksToNetTicks(1700000000);
  // Level 10 for the data leads to metadata parity at level 20, the number the decoding test
  // expects.
  h.FECScheme = parity ? 1 : 0;
  h.FECLevel = parity ? 10 : 0;
  b.layout.split = split;
  b.layout.index = index.size();
  b.layout.data = data.size();
  Bytes dataParity = parity && !split ? *CreateFEC(data, h.FECLevel) : Bytes{};
  b.layout.dataParity = dataParity.size();
  // The header records the data parity's offset and length, so this has to follow the line that
  // sets dataParity; the metadata parity's length is not needed yet.
  b.layout.SetHeaderRegions(h);
  // The header encoded here still has equal creation and modification times and no updated
  // checksum. Both change below without invalidating the parity, because it covers an image of the
  // header that leaves them out.
  Bytes metaParity = parity ? *MakeMetadataParity(h.Encode(), index, MetadataParityLevelFor(h.FECLevel)) : Bytes{};
  b.layout.metadataParity = metaParity.size();
  Footer f;
  // Needs the metadata parity's length, which the footer stores and the header does not.
  b.layout.SetFooterRegions(f);
  f.UpdateChecksum();
  // Ticks are 100 ns, so 10'000'000 make a second. The difference from the creation time lets
  // tests tell the two apart, and its being whole seconds matters to the recovery of a lost
  // modification time.
  h.ModificationTimestamp += 3 * 10'000'000;  // finished three seconds after it was begun
  // Has to come after the last change to the header, or the stored checksum would not match.
  h.UpdateChecksum();
  b.header = h;
  auto hb = h.Encode();
  auto fb = f.Encode();
  b.file.insert(b.file.end(), hb.begin(), hb.end());
  for (const Bytes* part : {&index, &data, &dataParity, &metaParity}) b.file.insert(b.file.end(), part->begin(), part->end());
  b.file.insert(b.file.end(), fb.begin(), fb.end());
  return b;
}

// The footer is taken from the last FooterSize bytes, wherever the header says the regions end. A
// file cut by one byte therefore still yields a footer, but one read a byte too early.
Container Decode(const Bytes& file) {
  std::optional<ByteSpan> footer;
  if (file.size() >= HeaderSize + FooterSize) footer = ByteSpan(file).last(FooterSize);
  return DecodeContainer(file, footer, file.size());
}

// Values outside the known ones must map to Unknown instead of falling back to a valid mode.
// Encryption is stricter than index compression: any nonzero value counts as sealed, while only 1
// means a compressed index.
TEST(ContainerModesTest, RawFieldsDecodeToModes) {
  MainHeader h;
  const std::pair<uint8_t, DataCompression> compression[] = {
      {0, DataCompression::PerFile}, {1, DataCompression::Global}, {2, DataCompression::Unknown},
      {255, DataCompression::Unknown}};
  for (auto [raw, mode] : compression) {
    h.GlobalCompression = raw;
    EXPECT_EQ(DataCompressionOf(h), mode) << int(raw);
  }
  const std::pair<uint8_t, ParityScheme> parity[] = {
      {0, ParityScheme::None}, {1, ParityScheme::ReedSolomon}, {2, ParityScheme::Unknown}};
  for (auto [raw, scheme] : parity) {
    h.FECScheme = raw;
    EXPECT_EQ(ParitySchemeOf(h), scheme) << int(raw);
  }
  for (uint8_t raw : {0, 1, 2, 255}) {
    h.EncryptionMode = raw;
    h.FileIndexCompression = raw;
    EXPECT_EQ(IsSealed(h), raw != 0);
    EXPECT_EQ(IndexIsCompressed(h), raw == 1);
  }
}

// With a header of 331 bytes and a footer of 40, the offsets are running sums: 331 + 100 = 431, +
// 200 = 631, + 30 = 661, + 40 = 701, and the file ends at 741.
TEST(ContainerLayoutTest, OffsetsFollowTheRegionsInFileOrder) {
  ContainerLayout single{false, 100, 200, 30, 40};
  EXPECT_EQ(single.IndexOffset(), 331u);
  EXPECT_EQ(single.DataOffset(), 431u);
  EXPECT_EQ(single.DataParityOffset(), 631u);
  EXPECT_EQ(single.MetadataParityOffset(), 661u);
  EXPECT_EQ(single.FooterOffset(), 701u);
  EXPECT_EQ(single.Size(), 741u);
  MainHeader h;
  Footer f;
  single.SetHeaderRegions(h);
  single.SetFooterRegions(f);
  EXPECT_EQ(h.FileIndexOffset, 331u);
  EXPECT_EQ(h.FileIndexLength, 100u);
  EXPECT_EQ(h.FECDataOffset, 631u);
  EXPECT_EQ(h.FECDataLength, 30u);
  EXPECT_EQ(f.MainIndexOffset, 331u);
  EXPECT_EQ(f.MainIndexLength, 100u);
  EXPECT_EQ(f.MetadataFECBlockOffset, 661u);
  EXPECT_EQ(f.MetadataFECBlockLength, 40u);

  // The index container of a split set: no data, no data parity, and both header fields 0 mark it.
  ContainerLayout split{true, 100, 0, 0, 40};
  // Reuses the header filled above, so the setter must overwrite the old 631 and 30 with zeros;
  // leaving them would make the header look like a single container.
  split.SetHeaderRegions(h);
  split.SetFooterRegions(f);
  EXPECT_TRUE(isSplit(h));
  EXPECT_EQ(f.MetadataFECBlockOffset, 431u);
  EXPECT_EQ(split.Size(), 511u);

  // An empty data block without parity still gives a single container.
  ContainerLayout empty{false, 100, 0, 0, 0};
  // The offset is written even though nothing is stored there: 331 + 100 = 431 is nonzero, which
  // is what keeps an empty archive distinct from a split one.
  empty.SetHeaderRegions(h);
  EXPECT_FALSE(isSplit(h));
  EXPECT_EQ(h.FECDataOffset, 431u);
}

// The header has no field for the data's length. It is the gap between the end of the index, 331 +
// 100 = 431, and the start of the data parity, 531, which gives 100 bytes.
TEST(ContainerLayoutTest, DataBlockExtent) {
  MainHeader h;
  h.FileIndexOffset = 331;
  h.FileIndexLength = 100;
  h.FECDataOffset = 531;
  auto e = DataBlockExtent(h);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (Region{431, 100}));

  h.FECDataOffset = 431;  // empty data block, still a single container
  ASSERT_TRUE(DataBlockExtent(h).has_value());
  EXPECT_EQ(DataBlockExtent(h)->length, 0u);
  EXPECT_FALSE(isSplit(h));

  // One byte before the data's start: an unchecked subtraction would wrap to a huge length.
  h.FECDataOffset = 430;
  EXPECT_EQ(DataBlockExtent(h).error().message(), "data block start 431 lies after its end 430");

  // 331 + (UINT64_MAX - 330) is exactly 2^64 and would wrap to 0, a start that lies before the end
  // at 430 and would pass a plain comparison.
  h.FileIndexLength = UINT64_MAX - 330;
  EXPECT_EQ(DataBlockExtent(h).error().message(), "data block start overflows");
}

// The end of a region may equal the limit, and an empty region still has to start no later than
// it: {15, 0} fits in 15 bytes, {16, 0} does not. An end of 2^64 is not representable and so fits
// nowhere, not even within UINT64_MAX.
TEST(ContainerLayoutTest, RegionBoundsAreOverflowSafe) {
  EXPECT_TRUE((Region{10, 5}).Within(15));
  EXPECT_FALSE((Region{10, 6}).Within(15));
  EXPECT_FALSE((Region{16, 0}).Within(15));
  EXPECT_TRUE((Region{15, 0}).Within(15));
  EXPECT_FALSE((Region{1, UINT64_MAX}).Representable());
  EXPECT_FALSE((Region{1, UINT64_MAX}).Within(UINT64_MAX));
  EXPECT_TRUE((Region{1, UINT64_MAX - 1}).Within(UINT64_MAX));
}

// Every kind of container decodes sound, with the regions the writer laid out, and the tail that the header and
// the metadata parity's length predict is the one written.
TEST(ContainerDecodeTest, EveryKindDecodesWithItsRegions) {
  for (bool split : {false, true}) {
    for (bool parity : {false, true}) {
      SCOPED_TRACE(std::string(split ? "split" : "single") + (parity ? " with parity" : ""));
      const Built b = Build(split, parity);
      const Container c = Decode(b.file);
      EXPECT_TRUE(c.checks.magic);
      EXPECT_TRUE(c.checks.headerChecksum);
      EXPECT_TRUE(c.checks.FooterSound());
      EXPECT_TRUE(c.checks.indexWithin);
      // A split container has no data region to be within anything, so these two checks are false
      // there without any damage.
      EXPECT_EQ(c.checks.dataWithin, !split);
      EXPECT_EQ(c.checks.dataParityWithin, !split);
      EXPECT_EQ(c.split, split);
      EXPECT_EQ(c.index, (Region{b.layout.IndexOffset(), b.layout.index}));
      const Region data = split ? Region{} : Region{b.layout.DataOffset(), b.layout.data};
      const Region dataParity = split ? Region{} : Region{b.layout.DataParityOffset(), b.layout.dataParity};
      EXPECT_EQ(c.data, data);
      EXPECT_EQ(c.dataParity, dataParity);
      EXPECT_EQ(c.footerAt, (Region{b.layout.FooterOffset(), FooterSize}));
      EXPECT_EQ(c.fileSize, b.layout.Size());

      // The length depends on the index length and the level alone, the header's size being fixed.
      // Level 20 follows from the data level 10 set in Build.
      EXPECT_EQ(b.layout.metadataParity, parity ? MetadataParityLength(b.index.size(), 20) : 0);
      EXPECT_EQ(MetadataParityOffset(c.header), b.layout.MetadataParityOffset());
      // The header does not store the metadata parity's length, so it is passed in. From the two,
      // the whole end of the file follows, including a footer that must match the written one byte
      // for byte.
      auto tail = TailFor(c.header, b.layout.metadataParity);
      ASSERT_TRUE(tail.has_value());
      EXPECT_EQ(tail->metadataParity, (Region{b.layout.MetadataParityOffset(), b.layout.metadataParity}));
      EXPECT_EQ(tail->footerOffset, b.layout.FooterOffset());
      EXPECT_EQ(tail->size, b.file.size());
      EXPECT_EQ(tail->footer.Encode(), c.footer.Encode());
    }
  }
}

// Damage is reported, never refused: each row names what the change breaks, every other check stays true.
TEST(ContainerDecodeTest, DamageTable) {
  // A row lists just the checks its damage turns false, as member pointers, so an empty list means
  // the change goes unnoticed.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::vector<bool ContainerChecks::*> broken;
  };
  using C = ContainerChecks;
  // Changes to the header break its checksum as well, unless the row recomputes it. In the footer,
  // the last byte belongs to the magic and the byte eight from the end to the checksum, so each
  // can be broken alone. The shortest file has 370 bytes: the 331-byte header survives, but there
  // is no room for a footer, and the 57-byte index would end at 388.
  const std::vector<Case> cases = {
      {"magic", [](Bytes& f) { f[0] = 'X'; }, {&C::magic, &C::headerChecksum}},
      {"modification time", [](Bytes& f) { f[kModificationAt] ^= 1; }, {&C::headerChecksum}},
      {"checksum", [](Bytes& f) { f[HeaderChecksumOffset] ^= 1; }, {&C::headerChecksum}},
      {"reserved (not covered)", [](Bytes& f) { f[kReservedAt + 3] ^= 0xFF; }, {}},
      {"footer magic", [](Bytes& f) { f[f.size() - 1] ^= 1; }, {&C::footerMagic}},
      {"footer field", [](Bytes& f) { f[f.size() - FooterSize + 17] ^= 1; }, {&C::footerChecksum}},
      {"footer checksum", [](Bytes& f) { f[f.size() - 8] ^= 1; }, {&C::footerChecksum}},
      {"one byte cut", [](Bytes& f) { f.pop_back(); }, {&C::footerMagic, &C::footerChecksum}},
      {"index past the end",
       [](Bytes& f) {
         // The data starts where the index ends, so a wrong index length breaks the data region
         // too; the data parity has its own offset and length and stays within. Recomputing the
         // checksum shows that the bounds are checked even when the header itself is sound.
         StoreU64(f.data() + kIndexLengthAt, f.size());
         StoreU32(f.data() + HeaderChecksumOffset, Crc32Compute(ByteSpan(f).first(HeaderChecksumOffset)));
       },
       {&C::indexWithin, &C::dataWithin}},
      {"index length overflows",
       [](Bytes& f) {
         // Here the index's end cannot be represented in 64 bits, where the row above has an end
         // that is merely too large.
         StoreU64(f.data() + kIndexLengthAt, UINT64_MAX);
         StoreU32(f.data() + HeaderChecksumOffset, Crc32Compute(ByteSpan(f).first(HeaderChecksumOffset)));
       },
       {&C::indexWithin, &C::dataWithin}},
      {"data parity past the end", [](Bytes& f) { StoreU64(f.data() + kFECDataOffsetAt, f.size() + 1); },
       {&C::headerChecksum, &C::dataWithin, &C::dataParityWithin}},
      {"data parity length overflows", [](Bytes& f) { StoreU64(f.data() + kFECDataLengthAt, UINT64_MAX); },
       {&C::headerChecksum, &C::dataParityWithin}},
      {"shorter than header and footer", [](Bytes& f) { f.resize(HeaderSize + FooterSize - 1); },
       {&C::footerPresent, &C::footerMagic, &C::footerChecksum, &C::indexWithin, &C::dataWithin,
        &C::dataParityWithin}},
  };
  // A check missing from this list would never be compared, so a new one has to be added here as
  // well as to the rows it affects.
  const std::vector<bool C::*> all = {&C::magic, &C::headerChecksum, &C::footerPresent, &C::footerMagic,
                                      &C::footerChecksum, &C::indexWithin, &C::dataWithin, &C::dataParityWithin};
  const Built sound = Build(false, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = sound.file;
    c.damage(file);
    const Container decoded = Decode(file);
    for (bool C::*check : all) {
      // Both directions are tested: a listed check must fail and an unlisted one must hold.
      const bool broken = std::find(c.broken.begin(), c.broken.end(), check) != c.broken.end();
      EXPECT_EQ(decoded.checks.*check, !broken) << "check #" << (std::find(all.begin(), all.end(), check) - all.begin());
    }
  }
}

// For a single container the metadata parity starts at the end of the data parity, and UINT64_MAX
// + 1 does not fit. With length 0 the offset itself fits, but the 40-byte footer after it does
// not, so only the tail is refused.
TEST(ContainerDecodeTest, OverflowingRegionsGiveNoTail) {
  MainHeader h;
  h.FECDataOffset = UINT64_MAX;
  h.FECDataLength = 1;
  EXPECT_FALSE(MetadataParityOffset(h).has_value());
  EXPECT_FALSE(TailFor(h, 0).has_value());
  h.FECDataLength = 0;
  EXPECT_EQ(MetadataParityOffset(h), UINT64_MAX);
  EXPECT_FALSE(TailFor(h, 0).has_value());  // the footer would end past 2^64
  // Both data parity fields are 0 by default, which makes this header a split one.
  MainHeader split;
  split.FileIndexLength = 10;
  EXPECT_EQ(MetadataParityOffset(split), HeaderSize + 10);  // after the index, wherever FileIndexOffset points
}

// A repair has only the stored header, whose time and checksum were set after the parity was made.
// Both sides therefore compute parity over an image with the checksum zeroed and the modification
// time replaced by the creation time.
TEST(MetadataParityTest, CoversTheHeaderImageAndTheStoredIndexBlock) {
  const Built b = Build(false, true);
  std::array<uint8_t, HeaderSize> stored{};
  std::copy_n(b.file.begin(), HeaderSize, stored.begin());
  const auto image = MetadataHeaderImage(stored);
  // The image differs from the stored header only in the checksum and the modification time.
  for (size_t i = 0; i < HeaderSize; ++i) {
    const bool changes = (i >= kModificationAt && i < kModificationAt + 8) ||
                         (i >= HeaderChecksumOffset && i < HeaderChecksumOffset + 4);
    if (!changes) {
      EXPECT_EQ(image[i], stored[i]) << i;
    }
  }
  EXPECT_EQ(LoadU32(image.data() + HeaderChecksumOffset), 0u);
  EXPECT_EQ(LoadU64(image.data() + kModificationAt), uint64_t(b.header.CreationTimestamp));
  // Taking the image of an image changes nothing, so it does not matter whether a caller passes a
  // stored header or one already reduced.
  EXPECT_EQ(MetadataHeaderImage(image), image);

  // The header image and the index joined without padding: 331 + 57 = 388 bytes.
  auto covered = MetadataToProtect(stored, b.index);
  ASSERT_TRUE(covered.has_value());
  EXPECT_EQ(Bytes(covered->begin(), covered->begin() + HeaderSize), Bytes(image.begin(), image.end()));
  EXPECT_EQ(Bytes(covered->begin() + HeaderSize, covered->end()), b.index);

  // The parity written is the parity of the stored header's image: the writer's and a repair's agree.
  const uint8_t level = MetadataParityLevelFor(b.header.FECLevel);
  // Given the finished header here, where Build passed the unfinished one; the comparison with the
  // file's bytes below shows that both give the same parity.
  auto made = MakeMetadataParity(stored, b.index, level);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, *CreateFEC(*covered, level));
  EXPECT_EQ(made->size(), MetadataParityLength(b.index.size(), level));
  const uint64_t at = b.layout.MetadataParityOffset();
  EXPECT_EQ(Bytes(b.file.begin() + at, b.file.begin() + at + made->size()), *made);
}

// The metadata level is twice the data level, held between 20 and 50: 10 gives 20, 11 gives 22,
// and 25 or more gives 50. Because the level can be read back from the parity's length, two levels
// must never share a length for the same index.
TEST(MetadataParityTest, LevelIsAboveTheDataAndFoundAgainFromTheLength) {
  EXPECT_EQ(MetadataParityLevelFor(0), 20);
  EXPECT_EQ(MetadataParityLevelFor(1), 20);
  EXPECT_EQ(MetadataParityLevelFor(10), 20);
  EXPECT_EQ(MetadataParityLevelFor(11), 22);
  EXPECT_EQ(MetadataParityLevelFor(25), 50);
  EXPECT_EQ(MetadataParityLevelFor(50), 50);
  EXPECT_EQ(MetadataParityLevelFor(255), 50);
  // Every level's length is its own, for every index length: the length names the level.
  for (uint64_t index : {uint64_t(0), uint64_t(1), uint64_t(57), uint64_t(4096), uint64_t(1) << 20, uint64_t(1) << 34})
    for (unsigned level = 1; level <= kMaxMetadataParityLevel; ++level)
      EXPECT_EQ(MetadataParityLevelOf(index, MetadataParityLength(index, uint8_t(level))), level) << index;
  // Strict growth from each level to the next rules out equal lengths for any pair of levels, so
  // comparing neighbours is enough.
  for (uint64_t index = 0; index < 3000; ++index)
    for (unsigned level = 1; level < kMaxMetadataParityLevel; ++level)
      ASSERT_LT(MetadataParityLength(index, uint8_t(level)), MetadataParityLength(index, uint8_t(level + 1)));
  // A length that no level produces, including 0 for no parity, must give no level rather than the
  // nearest one.
  EXPECT_FALSE(MetadataParityLevelOf(57, MetadataParityLength(57, 20) + 1).has_value());
  EXPECT_FALSE(MetadataParityLevelOf(57, 0).has_value());
}

// The header image has lost the modification time and the checksum, so a rebuilt header needs them
// restored from what the damaged one still holds. RecoverModificationTime edits the rebuilt header
// in place and returns a note for the user, empty when the stored checksum confirms the result.
TEST(MetadataParityTest, ModificationTimeIsFoundAgainByTheChecksum) {
  const Built b = Build(true, true);
  std::array<uint8_t, HeaderSize> stored{};
  std::copy_n(b.file.begin(), HeaderSize, stored.begin());

  auto rebuilt = MetadataHeaderImage(stored);
  EXPECT_EQ(RecoverModificationTime(rebuilt, stored), "");
  EXPECT_EQ(rebuilt, stored);

  // The stored checksum is gone: a plausible stored time is kept, else the creation time is used.
  std::array<uint8_t, HeaderSize> noSum = stored;
  // Only the checksum is damaged. The stored time, three whole seconds after the creation, is
  // still believable, so it is kept, but with a note that it is unconfirmed.
  noSum[HeaderChecksumOffset] ^= 1;
  rebuilt = MetadataHeaderImage(noSum);
  EXPECT_EQ(RecoverModificationTime(rebuilt, noSum),
            "the modification time could not be confirmed; the stored one is kept");
  EXPECT_EQ(LoadU64(rebuilt.data() + kModificationAt), uint64_t(b.header.ModificationTimestamp));
  // The damaged checksum is not copied over; a new one is computed, so the rebuilt header is
  // consistent in itself.
  EXPECT_EQ(LoadU32(rebuilt.data() + HeaderChecksumOffset), HeaderChecksumOf(rebuilt));

  noSum[kModificationAt] ^= 1;  // no longer whole seconds after the creation
  // The image is the same as before, since it replaces the modification time anyway; only the
  // second argument carries the damage.
  rebuilt = MetadataHeaderImage(noSum);
  EXPECT_EQ(RecoverModificationTime(rebuilt, noSum),
            "the modification time could not be recovered; the creation time is used");
  EXPECT_EQ(LoadU64(rebuilt.data() + kModificationAt), uint64_t(b.header.CreationTimestamp));
}

// A missing header is an error because nothing can be decoded without it, while a missing footer
// is only a failed check.
TEST(ContainerReadTest, ReadsHeaderAndFooterOfAFile) {
  test::ScratchDir dir("container");
  const Built b = Build(false, false);
  const std::string path = dir.path("a.qarc");
  test::WriteFile(path, b.file);
  auto file = fs::File::OpenRead(path);
  ASSERT_TRUE(file.has_value());
  auto c = ReadContainer(*file);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->header.Encode(), b.header.Encode());
  EXPECT_TRUE(c->checks.FooterSound());

  // A file shorter than a header fails with the read's own words; one without room for a footer has none.
  const std::pair<size_t, const char*> shortFiles[] = {{0, "EOF"}, {HeaderSize - 1, "unexpected EOF"}};
  for (auto [size, message] : shortFiles) {
    test::WriteFile(path, ByteSpan(b.file).first(size));
    auto f = fs::File::OpenRead(path);
    ASSERT_TRUE(f.has_value());
    auto r = ReadContainer(*f);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), message);
  }
  // One byte after the header is too little for a footer, yet the read succeeds and the header's
  // checks still count.
  test::WriteFile(path, ByteSpan(b.file).first(HeaderSize + 1));
  auto f = fs::File::OpenRead(path);
  ASSERT_TRUE(f.has_value());
  auto r = ReadContainer(*f);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->checks.magic);
  EXPECT_FALSE(r->checks.footerPresent);
}

}  // namespace
}  // namespace qarc
