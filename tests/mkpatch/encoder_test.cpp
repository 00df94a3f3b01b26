// The encoders on their own: the binary diff against Debian's bsdiff and bspatch, the LZMA2
// dictionary byte, the archive writer's limits.
#include "bsdiff.hpp"
#include "codec.hpp"
#include "mkpatch/helpers.hpp"
#include "zip_writer.hpp"

#include <gtest/gtest.h>

#include <lzma.h>
#include <sys/mman.h>

#include <functional>

namespace mkpatch_test {
namespace {

// Each case pairs a generator for the old file with a function that builds the new file from those
// old bytes, so every edit is stated against the exact old content.
struct DiffCase {
  const char* name;
  std::function<Bytes()> old_data;
  std::function<Bytes(const Bytes&)> new_data;
};

// The cases cover different kinds of change: one byte flipped in the middle, a random prefix that
// shifts everything, scattered edits with a block inserted and a block removed, no shared content
// at all, a shrink to a single byte, long runs of one value with a foreign run inserted, and text
// with a line added and bytes cut.
const DiffCase kDiffCases[] = {
    {"one_byte_changed", [] { return random_bytes(20000, 1); },
     [](const Bytes& o) {
       Bytes n = o;
       n[12345] ^= 0x5a;
       return n;
     }},
    {"inserted_at_start", [] { return program_like(60000, 2); },
     [](const Bytes& o) {
       Bytes n = random_bytes(777, 3);
       n.insert(n.end(), o.begin(), o.end());
       return n;
     }},
    {"program_next_version", [] { return program_like(200000, 4); },
     [](const Bytes& o) { return edited(o, 5); }},
    {"unrelated_content", [] { return random_bytes(30000, 6); },
     [](const Bytes&) { return random_bytes(25000, 7); }},
    {"shrunk_to_one_byte", [] { return random_bytes(5000, 8); },
     [](const Bytes&) { return Bytes{42}; }},
    {"long_zero_runs", [] { return Bytes(50000, 0); },
     [](const Bytes& o) {
       Bytes n = o;
       n.insert(n.begin() + 20000, 100, 0xff);
       return n;
     }},
    {"text_lines_shifted",
     [] {
       std::string t = text_lines(3000, 9);
       return Bytes(t.begin(), t.end());
     },
     [](const Bytes& o) {
       std::string t(o.begin(), o.end());
       t.insert(t.find("line 1000:"), "a new line\n");
       // The 40 removed bytes need not end at a line boundary, so the cut can run into the
       // following line.
       t.erase(t.find("line 2000:"), 40);
       return Bytes(t.begin(), t.end());
     }},
};

class BinaryDiff : public ::testing::TestWithParam<DiffCase> {};

// The diff is the one Debian's bsdiff writes for the same pair, byte for byte, and Debian's
// bspatch turns the old file into the new one with it.
TEST_P(BinaryDiff, MatchesDebianBsdiffAndAppliesWithBspatch) {
  TempDir dir;
  const Bytes old_data = GetParam().old_data();
  const Bytes new_data = GetParam().new_data(old_data);
  put_file(dir / "old", old_data);
  put_file(dir / "new", new_data);

  const Bytes ours = mkpatch::make_bsdiff(old_data, new_data);
  put_file(dir / "ours.bsdiff", ours);
  // Debian's bsdiff writes its own diff of the same two files for the byte-for-byte comparison;
  // the ASSERT stops the test when that tool is missing or fails.
  RunResult ref = run(
      {"bsdiff", (dir / "old").string(), (dir / "new").string(), (dir / "debian.bsdiff").string()});
  ASSERT_EQ(ref.exit_code, 0) << ref.err;
  EXPECT_TRUE(ours == read_bytes(dir / "debian.bsdiff"))
      << "ours " << ours.size() << " bytes, Debian's " << read_bytes(dir / "debian.bsdiff").size();

  // Our diff is applied, not Debian's, so this check holds even when the equality check above
  // fails.
  RunResult applied = run({"bspatch", (dir / "old").string(), (dir / "applied").string(),
                           (dir / "ours.bsdiff").string()});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_TRUE(read_bytes(dir / "applied") == new_data);
}

INSTANTIATE_TEST_SUITE_P(Pairs, BinaryDiff, ::testing::ValuesIn(kDiffCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BinaryDiff, Crc2TrailerHoldsNewThenOldChecksum) {
  const Bytes old_data = program_like(10000, 11);
  const Bytes new_data = edited(old_data, 12);
  const Bytes plain = mkpatch::make_bsdiff(old_data, new_data);
  const Bytes item = mkpatch::make_bsdiff_crc2(old_data, new_data);
  // The CRC-2 item is the plain diff followed by exactly eight bytes: two CRC-32 values.
  ASSERT_EQ(item.size(), plain.size() + 8);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), item.begin()));
  // Reads a little-endian 32-bit word at offset at; bytes 01 02 03 04 give 0x04030201.
  auto le32 = [&](std::size_t at) {
    return std::uint32_t(item[at]) | std::uint32_t(item[at + 1]) << 8 |
           std::uint32_t(item[at + 2]) << 16 | std::uint32_t(item[at + 3]) << 24;
  };
  // lzma_crc32 is an independent CRC-32 of the same definition (zlib's).
  EXPECT_EQ(le32(item.size() - 8), lzma_crc32(new_data.data(), new_data.size(), 0));
  EXPECT_EQ(le32(item.size() - 4), lzma_crc32(old_data.data(), old_data.size(), 0));
}

// The byte p stands for (2 + p % 2) << (p / 2 + 11) bytes: the smallest dictionary that holds
// the file, never beyond the preset's own.
TEST(Lzma2DictionaryByte, SmallestThatHoldsTheFileUpToThePreset) {
  struct Case {
    std::uint64_t size;
    unsigned level;
    unsigned p;
    std::uint32_t bytes;
  };
  // Traced through the formula: size 4097 no longer fits 4096, so p=1 gives 3<<11 = 6144; 1 MiB +
  // 1 gets p=17, 3<<19 = 1.5 MiB; at level 6 a 100 MiB file stops at p=22, 2<<22 = 8 MiB, the
  // preset's dictionary; level 9 stops at p=28 (64 MiB) and level 0 at p=12 (256 KiB); size 0
  // still gets p=0, 4096 bytes.
  const Case cases[] = {
      {0, 6, 0, 4096},
      {4096, 6, 0, 4096},
      {4097, 6, 1, 6144},
      {6145, 6, 2, 8192},
      {1u << 20, 6, 16, 1u << 20},
      {(1u << 20) + 1, 6, 17, 3u << 19},
      {100u << 20, 6, 22, 8u << 20},
      {100u << 20, 9, 28, 64u << 20},
      {100u << 20, 0, 12, 256u << 10},
      {1000, 0, 0, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " level " + std::to_string(c.level));
    EXPECT_EQ(mkpatch::lzma2_dict_byte(c.size, c.level), c.p);
    EXPECT_EQ(mkpatch::lzma2_dict_size(c.p), c.bytes);
  }
}

TEST(Lzma2P, DecodesWithTheDictionaryItsByteNamesAndGivesUpAtTheLimit) {
  std::string text = text_lines(5000, 13);
  const Bytes data(text.begin(), text.end());
  auto item = mkpatch::encode_lzma2_p(data, 6, data.size());
  ASSERT_TRUE(item.has_value());
  ASSERT_LT(item->size(), data.size());

  // The item's first byte is the dictionary byte and the rest is a raw LZMA2 stream with no
  // container around it, so a raw decoder is built with the dictionary size that byte names.
  lzma_options_lzma opt{};
  opt.dict_size = mkpatch::lzma2_dict_size((*item)[0]);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm = LZMA_STREAM_INIT;
  ASSERT_EQ(lzma_raw_decoder(&strm, filters), LZMA_OK);
  // Sixteen spare bytes let an over-long decode show up as a size mismatch in the comparison below
  // instead of stopping at the buffer's end.
  Bytes out(data.size() + 16);
  strm.next_in = item->data() + 1;
  strm.avail_in = item->size() - 1;
  strm.next_out = out.data();
  strm.avail_out = out.size();
  EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
  EXPECT_EQ(strm.avail_in, 0u);  // the end-of-stream chunk is the last byte
  out.resize(out.size() - strm.avail_out);
  lzma_end(&strm);
  EXPECT_TRUE(out == data);

  // One byte less than the item it would make: no item.
  EXPECT_FALSE(mkpatch::encode_lzma2_p(data, 6, item->size()).has_value());
  EXPECT_TRUE(mkpatch::encode_lzma2_p(data, 6, item->size() + 1).has_value());
  // Incompressible data never beats its own size.
  const Bytes noise = random_bytes(10000, 14);
  EXPECT_FALSE(mkpatch::encode_lzma2_p(noise, 6, noise.size()).has_value());
  EXPECT_FALSE(mkpatch::encode_bz2(noise, noise.size()).has_value());
}

TEST(ZipWriter, RefusesWhatThePatcherCannotRead) {
  std::uint64_t written = 0;
  // The sink only counts bytes, so after finish the writer's own size() can be checked against
  // what actually reached it.
  mkpatch::ZipWriter zip([&](const std::uint8_t*, std::size_t n) { written += n; });
  // A ZIP entry stores its name length in a 16-bit field: 65535 bytes fit, 65536 do not.
  EXPECT_THROW(zip.add(std::string(65536, 'a'), {}), mkpatch::ZipLimitError);
  zip.add(std::string(65535, 'a'), {});
  // The count starts at 1 because the long-name entry is already the first, so the loop fills
  // exactly kMaxEntries.
  for (std::size_t i = 1; i < mkpatch::kMaxEntries; ++i) zip.add("f" + std::to_string(i), {});
  EXPECT_THROW(zip.add("one too many", {}), mkpatch::ZipLimitError);
  EXPECT_EQ(zip.entries(), mkpatch::kMaxEntries);
  zip.finish();
  EXPECT_EQ(zip.size(), written);
}

TEST(ZipWriter, RefusesAnArchiveOf2GiB) {
  mkpatch::ZipWriter zip([](const std::uint8_t*, std::size_t) {});
  // 2 GiB of address space that is never touched: the size check comes before any write.
  const std::size_t size = 0x7fffffff;
  // PROT_NONE makes any read of the region fault and MAP_NORESERVE reserves no memory, so the test
  // costs address space only and would crash if the data were read.
  void* region =
      ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  EXPECT_THROW(zip.add("big.raw", {static_cast<const std::uint8_t*>(region), size}),
               mkpatch::ZipLimitError);
  ::munmap(region, size);
  // Nothing reached the writer's output: a refused entry leaves the size at zero.
  EXPECT_EQ(zip.size(), 0u);
}

}  // namespace
}  // namespace mkpatch_test
