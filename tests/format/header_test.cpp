/*
 * Pins the byte layout of the main header and the footer, and the values a new header starts with.
 * The tests fill a struct, encode it and compare bytes at literal offsets, so a moved or resized
 * field fails even if encoding and decoding still agree with each other. Checksums are computed by
 * a separate call that stores its result in the struct, and the tests make that call before they
 * compare the value with a CRC over the encoded bytes. The last tests cover the time conversion,
 * the split check and the naming of data-block files.
 */
#include "format/header.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "format/crc32.h"
#include "test_util.h"

namespace qarc {
namespace {

// A fixed creation time and a UUID from a fixed random source, so createHeader is deterministic.
class HeaderTest : public ::testing::Test {
 protected:
  MainHeader created(const Config& config, std::optional<ByteSpan> readSalt, std::optional<ByteSpan> writeSalt) {
    const RandomSource random([](std::span<uint8_t> out) {
      for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(0xA0 + i);
    });
    return createHeader(config, readSalt, writeSalt, 1700000000, random.NewUUIDv4());
  }
};

// Reads `width` bytes as a little-endian number, starting from the highest byte so that each shift
// makes room for the next lower one. For the bytes 04 03 at offset 6, v becomes 0x03 and then
// 0x0304. The width may be at most 8, and nothing checks that the range lies inside the buffer.
uint64_t LoadAt(const uint8_t* p, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[at + i];
  return v;
}

// Gives multi-byte fields values whose bytes mostly differ, so a wrong byte order shows, and marks
// the text fields at one end only, so a wrong length shows. The checksum here is an arbitrary
// number that does not match the other fields until UpdateChecksum is called.
MainHeader SampleHeader() {
  MainHeader h;
  h.MagicNumber = {'Q', 'A', 'R', 'C'};
  h.FormatVersionMajor = 0x0102;
  h.FormatVersionMinor = 0x0304;
  for (int i = 0; i < 16; ++i) h.ContainerUUID[i] = uint8_t(0x10 + i);
  // A negative time shows that the sign survives: it is stored as 0xFFFFFFFFFFFFFFFE and must
  // decode to -2 again.
  h.CreationTimestamp = -2;
  h.ModificationTimestamp = 0x1122334455667788;
  h.EditVersion = 0xDEADBEEF;
  h.CreatingSystem[0] = 'X';
  h.SoftwareVersion[31] = 'Y';
  h.FileIndexOffset = 331;
  h.FileIndexLength = 0x0A0B0C0D0E0F1011;
  h.FileIndexCompression = 1;
  h.GlobalCompression = 2;
  h.EncryptionMode = 3;
  h.ReadSalt.fill(0x55);
  h.WriteSalt.fill(0x66);
  h.KDFIterations = 100000;
  h.FECScheme = 4;
  h.FECLevel = 5;
  h.FECDataOffset = 0xFFFFFFFFFFFFFFFF;
  h.FECDataLength = 7;
  h.HeaderChecksum = 0xCAFEBABE;
  h.Reserved.fill(0x77);
  return h;
}

TEST_F(HeaderTest, EncodePlacesFieldsAtTheirOffsets) {
  auto b = SampleHeader().Encode();
  const uint8_t* p = b.data();
  static_assert(sizeof(b) == 331);
  EXPECT_EQ(std::string(p, p + 4), "QARC");
  EXPECT_EQ(p[4], 0x02);
  EXPECT_EQ(p[5], 0x01);
  EXPECT_EQ(LoadAt(p, 6, 2), 0x0304u);
  EXPECT_EQ(p[8], 0x10);
  EXPECT_EQ(p[23], 0x1F);
  EXPECT_EQ(LoadAt(p, 24, 8), 0xFFFFFFFFFFFFFFFEull);
  EXPECT_EQ(LoadAt(p, 32, 8), 0x1122334455667788ull);
  EXPECT_EQ(LoadAt(p, 40, 4), 0xDEADBEEFu);
  EXPECT_EQ(p[44], 'X');
  // The last byte of the second text: 44 + 32 + 31 = 107, which holds only if both texts take
  // exactly 32 bytes.
  EXPECT_EQ(p[107], 'Y');
  EXPECT_EQ(LoadAt(p, 108, 8), 331u);
  EXPECT_EQ(LoadAt(p, 116, 8), 0x0A0B0C0D0E0F1011ull);
  EXPECT_EQ(p[124], 1);
  EXPECT_EQ(p[125], 2);
  EXPECT_EQ(p[126], 3);
  EXPECT_EQ(p[127], 0x55);
  // The salts are 64 bytes each, so the first ends at 127 + 63 = 190 and the second starts right
  // behind it.
  EXPECT_EQ(p[190], 0x55);
  EXPECT_EQ(p[191], 0x66);
  EXPECT_EQ(p[254], 0x66);
  EXPECT_EQ(LoadAt(p, 255, 4), 100000u);
  EXPECT_EQ(p[259], 4);
  EXPECT_EQ(p[260], 5);
  EXPECT_EQ(LoadAt(p, 261, 8), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(LoadAt(p, 269, 8), 7u);
  EXPECT_EQ(LoadAt(p, 277, 4), 0xCAFEBABEu);
  EXPECT_EQ(p[281], 0x77);
  EXPECT_EQ(p[330], 0x77);
}

TEST_F(HeaderTest, DecodeRoundTripsAndReadsOnlyTheFirst331Bytes) {
  MainHeader h = SampleHeader();
  auto enc = h.Encode();
  Bytes longer(enc.begin(), enc.end());
  longer.push_back(0xEE);
  auto back = MainHeader::Decode(longer);
  ASSERT_TRUE(back.has_value());
  // Encoding again compares all 331 bytes at once and shows that the extra 0xEE left no trace.
  EXPECT_EQ(back->Encode(), enc);
  EXPECT_EQ(back->CreationTimestamp, -2);
  EXPECT_EQ(back->FECDataOffset, UINT64_MAX);
}

TEST_F(HeaderTest, DecodeFailsOnlyWhenShort) {
  // No input at all is told apart from input that breaks off: the first gives "EOF", 330 bytes
  // give "unexpected EOF".
  EXPECT_EQ(MainHeader::Decode({}).error().message(), "EOF");
  Bytes b(330, 0);
  EXPECT_EQ(MainHeader::Decode(b).error().message(), "unexpected EOF");
  b.push_back(0);  // 331 zero bytes decode: the magic is the reader's business
  EXPECT_TRUE(MainHeader::Decode(b).has_value());
}

TEST_F(HeaderTest, ChecksumCoversBytesBeforeItAndNotReserved) {
  MainHeader h = SampleHeader();
  h.UpdateChecksum();
  auto enc = h.Encode();
  // The checksum field starts at offset 277, so the CRC runs over bytes 0 to 276 and Reserved,
  // from 281 on, lies behind it.
  EXPECT_EQ(h.HeaderChecksum, Crc32Compute(ByteSpan(enc).first(277)));

  // Reserved is not covered.
  MainHeader r = h;
  r.Reserved[10] ^= 0xFF;
  r.UpdateChecksum();
  EXPECT_EQ(r.HeaderChecksum, h.HeaderChecksum);

  // ModificationTimestamp is covered, as is every byte before the checksum.
  MainHeader m = h;
  // One second in ticks of 100 ns. Only the low three bytes of the field change, and a CRC-32
  // detects any change confined to 32 neighbouring bits, so the inequality below cannot fail by
  // chance.
  m.ModificationTimestamp += 10000000;
  m.UpdateChecksum();
  EXPECT_NE(m.HeaderChecksum, h.HeaderChecksum);

  // The stored checksum field itself does not feed into the value.
  MainHeader c = h;
  c.HeaderChecksum = 0;
  c.UpdateChecksum();
  EXPECT_EQ(c.HeaderChecksum, h.HeaderChecksum);
}

TEST_F(HeaderTest, FooterEncodingAndChecksum) {
  Footer f;
  f.MainIndexOffset = 331;
  f.MainIndexLength = 0x1234;
  f.MetadataFECBlockOffset = 0x0102030405060708;
  f.MetadataFECBlockLength = 9;
  f.UpdateChecksum();
  auto b = f.Encode();
  static_assert(sizeof(b) == 40);
  const uint8_t* p = b.data();
  EXPECT_EQ(LoadAt(p, 0, 8), 331u);
  EXPECT_EQ(LoadAt(p, 8, 8), 0x1234u);
  EXPECT_EQ(LoadAt(p, 16, 8), 0x0102030405060708ull);
  EXPECT_EQ(LoadAt(p, 24, 8), 9u);
  // The four 8-byte fields fill bytes 0 to 31, which the CRC covers; the end mark behind it is not
  // covered.
  EXPECT_EQ(LoadAt(p, 32, 4), Crc32Compute(ByteSpan(b).first(32)));
  EXPECT_EQ(std::string(p + 36, p + 40), "QEND");

  // Known answer: all-zero fields.
  Footer z;
  z.UpdateChecksum();
  uint8_t zeros[32] = {};
  EXPECT_EQ(z.FooterChecksum, Crc32Compute(zeros));
  // The literal catches a change in Crc32Compute itself, which the line above would miss because
  // both of its sides use that function.
  EXPECT_EQ(z.FooterChecksum, 0x190A55ADu);
}

TEST_F(HeaderTest, CreateHeaderSetsDefaultsAndSettings) {
  Config cfg;
  cfg.GlobalCompression = true;
  cfg.EncryptionMode = 1;
  cfg.KDFIterations = 12345;
  cfg.FECScheme = 1;
  cfg.FECLevel = 3;
  cfg.CompressionLevel = 19;
  cfg.SplitSize = 1000;
  Bytes salt(32, 0x5A);
  MainHeader h = created(cfg, ByteSpan(salt), std::nullopt);
  auto b = h.Encode();
  const uint8_t* p = b.data();

  EXPECT_EQ(std::string(p, p + 4), "QARC");
  EXPECT_EQ(LoadAt(p, 4, 2), 1u);
  EXPECT_EQ(LoadAt(p, 6, 2), 0u);
  // Random bytes A0..AF with the version-4 and variant bits applied.
  EXPECT_EQ(p[8], 0xA0);
  // Byte 6 of the UUID was A6; its high half is replaced by the version, giving 46. Byte 8 was A8,
  // whose top bits already are the variant's 10, so it stays as it was.
  EXPECT_EQ(p[8 + 6], 0x46);
  EXPECT_EQ(p[8 + 8], 0xA8);
  EXPECT_EQ(p[8 + 15], 0xAF);
  // 62135596800 is the number of seconds from the start of year 1 to 1970, and each second has
  // 10,000,000 ticks.
  EXPECT_EQ(int64_t(LoadAt(p, 24, 8)), (1700000000 + 62135596800) * 10000000);
  EXPECT_EQ(LoadAt(p, 32, 8), LoadAt(p, 24, 8));
  EXPECT_EQ(LoadAt(p, 40, 4), 1u);
  // Texts are padded with zeros to their 32 bytes: 12 + 20 here, 5 + 27 for the version below.
  EXPECT_EQ(std::string(p + 44, p + 76), std::string("QARC Archive") + std::string(20, '\0'));
  EXPECT_EQ(std::string(p + 76, p + 108), std::string("1.0.4") + std::string(27, '\0'));
  EXPECT_EQ(p[124], 1);
  EXPECT_EQ(p[125], 1);
  EXPECT_EQ(p[126], 1);
  EXPECT_EQ(LoadAt(p, 255, 4), 12345u);
  EXPECT_EQ(p[259], 1);
  EXPECT_EQ(p[260], 3);
  // Region fields, checksum and reserved bytes stay zero.
  EXPECT_EQ(h.FileIndexOffset, 0u);
  EXPECT_EQ(h.FileIndexLength, 0u);
  EXPECT_EQ(h.FECDataOffset, 0u);
  EXPECT_EQ(h.FECDataLength, 0u);
  EXPECT_EQ(h.HeaderChecksum, 0u);
  EXPECT_EQ(h.Reserved, (std::array<uint8_t, 50>{}));
  // Salts: a short salt fills the start, an absent one leaves zeros.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(h.ReadSalt[i], i < 32 ? 0x5A : 0) << i;
  EXPECT_EQ(h.WriteSalt, (std::array<uint8_t, 64>{}));

  Config plain;
  MainHeader q = created(plain, std::nullopt, std::nullopt);
  EXPECT_EQ(q.GlobalCompression, 0);
  EXPECT_EQ(q.EncryptionMode, 0);
}

TEST_F(HeaderTest, LongSaltsAreCutTo64Bytes) {
  // 100 bytes are well past the limit and 65 are one past it, which would expose an off-by-one in
  // the cut.
  Bytes read(100), write(65);
  for (size_t i = 0; i < read.size(); ++i) read[i] = uint8_t(i + 1);
  for (size_t i = 0; i < write.size(); ++i) write[i] = uint8_t(200 + i % 50);
  MainHeader h = created(Config{}, ByteSpan(read), ByteSpan(write));
  auto b = h.Encode();
  EXPECT_TRUE(std::equal(b.begin() + 127, b.begin() + 191, read.begin()));
  EXPECT_TRUE(std::equal(b.begin() + 191, b.begin() + 255, write.begin()));
  // A 65th salt byte would land on offset 255 as 200 + 64 % 50 = 214, while the default of 100000
  // iterations has 0xA0 there.
  EXPECT_EQ(LoadAt(b.data(), 255, 4), 100000u);  // the next field is untouched
}

TEST(TicksTest, KnownAnswers) {
  EXPECT_EQ(UnixTicksToNetTicks(0), 621355968000000000);
  EXPECT_EQ(UnixTicksToNetTicks(1), 621355968010000000);
  EXPECT_EQ(UnixTicksToNetTicks(-62135596800), 0);
  // Times before year 1 are not clamped to zero: one second earlier gives minus one second of
  // ticks.
  EXPECT_EQ(UnixTicksToNetTicks(-62135596801), -10000000);
  EXPECT_EQ(UnixTicksToNetTicks(1700000000), 638355968000000000);
}

TEST(LayoutTest, IsSplitOnlyWhenBothParityFieldsAreZero) {
  MainHeader h;
  EXPECT_TRUE(isSplit(h));
  // Each field is set while the other is zero, so a check that looked at only one of them would
  // fail here.
  h.FECDataOffset = 331;
  EXPECT_FALSE(isSplit(h));
  h.FECDataOffset = 0;
  h.FECDataLength = 1;
  EXPECT_FALSE(isSplit(h));
}

TEST(LayoutTest, DataBlockPathAppendsTheDecimalNumber) {
  EXPECT_EQ(DataBlockPath("a.qarc", 0), "a.qarc0");
  EXPECT_EQ(DataBlockPath("a.qarc", 9), "a.qarc9");
  EXPECT_EQ(DataBlockPath("a.qarc", 10), "a.qarc10");
  // The largest 32-bit number must print as unsigned, and the name gets neither a separator nor
  // leading zeros.
  EXPECT_EQ(DataBlockPath("dir/other name", 4294967295u), "dir/other name4294967295");
}

}  // namespace
}  // namespace qarc
