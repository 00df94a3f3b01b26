// The binary diff: patches made by Debian's bsdiff, hand-made patches for the edge cases of the
// control triples and the header, and every failure step with its code.

#include "patch/bsdiff.hpp"

#include "common/text.hpp"
#include "support.hpp"
#include "trust/minisign.hpp"

#include <fcntl.h>

#include <array>
#include <atomic>

namespace patch_test {
namespace {

namespace bsdiff = patch::bsdiff;

// bsdiff's 8-byte number: magnitude in the low bytes, sign in bit 7 of byte 7.
std::string number(std::int64_t v) {
  // The number is sign and magnitude rather than two's complement: -3 becomes 03 00 00 00 00 00 00
  // 80, and 3 is the same bytes with the top bit clear.
  std::uint64_t magnitude = static_cast<std::uint64_t>(v < 0 ? -v : v);
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(magnitude >> (8 * i));
  if (v < 0) s[7] = static_cast<char>(s[7] | 0x80);
  return s;
}

// Builds a patch by hand. The triples become the control stream, and that stream, the diff bytes
// and the extra bytes are each compressed with bzip2. They sit behind a 32-byte header, and the
// trailer is appended last to carry any CRCs.
struct Crafted {
  std::vector<std::array<std::int64_t, 3>> triples;
  std::string diff;
  std::string extra;
  std::int64_t new_size = 0;
  std::string control_override;  // used instead of the triples' stream when set
  std::string trailer;

  std::string build() const {
    std::string control_raw;
    for (const auto& t : triples) control_raw += number(t[0]) + number(t[1]) + number(t[2]);
    // An empty override means "use the triples", so this cannot produce a patch whose raw control
    // region is empty. The test "no control stream" writes its header by hand for that reason.
    const std::string control = control_override.empty() ? bzip2(control_raw) : control_override;
    const std::string d = bzip2(diff);
    const std::string e = bzip2(extra);
    // The layout is the magic at offset 0, then the control length at 8, the diff length at 16 and
    // the new size at 24, with the streams starting at 32. The extra stream has no length in the
    // header; it runs from the end of the diff stream up to the trailer.
    return "BSDIFF40" + number(static_cast<std::int64_t>(control.size())) +
           number(static_cast<std::int64_t>(d.size())) + number(new_size) + control + d + e +
           trailer;
  }
};

// The new content, or "step:category:value".
std::string patched(const std::string& old_data, const std::string& patch_data,
                    bsdiff::Mode mode = bsdiff::Mode::plain) {
  patch::Bytes result;
  boost::system::error_code ec = patch::no_error();
  // A failure yields a step name that is set, and ec says why. The helper flattens both into one
  // string such as "bsdiff.header:system:0", so a case compares a single value whether it
  // succeeded or failed.
  const patch::Step step =
      bsdiff::apply_in_memory(bytes(old_data), bytes(patch_data), mode, result, ec);
  if (step) return *step + ":" + ec.category().name() + ":" + std::to_string(ec.value());
  return text(result);
}

// Uses real bsdiff output from make_bsdiff and applies it in each mode. crc_old expects the old
// content's CRC after the patch, and crc_both expects the new content's CRC followed by the old
// one's.
TEST(Bsdiff, AppliesPatchesOfDebiansBsdiff) {
  TempDir dir;
  const std::string base = sample(200000, 3);
  std::string changed = base;
  changed.replace(1000, 50, "a changed stretch of the file, longer than before....");
  changed.erase(50000, 3000);
  changed.insert(120000, sample(5000, 9));
  struct Case {
    const char* what;
    std::string old_data, new_data;
  };
  const std::vector<Case> cases = {{"edits", base, changed},
                                   {"from one byte", "x", "fresh content"},
                                   {"to one byte", base.substr(0, 1000), "y"},
                                   {"identical", base, base}};
  // (Debian's bsdiff cannot map empty files; the empty new file is a hand-made case below.)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = make_bsdiff(dir, c.old_data, c.new_data);
    EXPECT_EQ(patched(c.old_data, p), c.new_data);
    EXPECT_EQ(patched(c.old_data, p + crc(c.old_data), bsdiff::Mode::crc_old), c.new_data);
    EXPECT_EQ(patched(c.old_data, p + crc(c.new_data) + crc(c.old_data), bsdiff::Mode::crc_both),
              c.new_data);
  }
}

TEST(Bsdiff, ControlTriples) {
  struct Case {
    const char* what;
    std::string old_data;
    Crafted patch;
    std::string expected;
  };
  const std::string zeros4(4, '\0');
  // In "x = 0 and y = 0", {0,0,2} adds nothing and moves the old position to 2. Then {2,0,0} adds
  // 01 01 to "CD", giving "DE", and {0,2,0} copies "yz" from the extra stream. In "old positions
  // outside", {0,0,-2} moves to -2, so the six diff bytes meet old positions -2..3. Only positions
  // 0 and 1 exist, which yields 01 01 B C 01 01.
  const std::vector<Case> cases = {
      {"new size 0 reads no triple", "old", {.control_override = "not bzip2"}, ""},
      {"x = 0 and y = 0 read nothing",
       "ABCD",
       {.triples = {{0, 0, 2}, {2, 0, 0}, {0, 2, 0}},
        .diff = "\x01\x01",
        .extra = "yz",
        .new_size = 4},
       "DEyz"},
      {"negative z moves back",
       "ABCDEFGH",
       {.triples = {{4, 0, -4}, {4, 0, 0}}, .diff = zeros4 + zeros4, .new_size = 8},
       "ABCDABCD"},
      {"old positions outside the old content add nothing",
       "AB",
       {.triples = {{0, 0, -2}, {6, 0, 0}}, .diff = "\x01\x01\x01\x01\x01\x01", .new_size = 6},
       "\x01\x01"
       "BC\x01\x01"},
      {"extra bytes copied",
       "",
       {.triples = {{0, 5, 0}}, .extra = "hello", .new_size = 5},
       "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(patched(c.old_data, c.patch.build()), c.expected);
  }
}

TEST(Bsdiff, HeaderNumbersUseTheLowFourBytesAndTheSignBit) {
  Crafted p{.triples = {{0, 3, 0}}, .extra = "abc", .new_size = 3};
  std::string data = p.build();
  // Offset 24 is the new size. Altering its bytes 4 and 6 still yields "abc", which shows that
  // only the low four bytes and the sign bit are read from header numbers.
  data[24 + 4] = '\x7f';  // bytes 4-6 of the new size are ignored
  data[24 + 6] = '\x01';
  EXPECT_EQ(patched("", data), "abc");

  data = p.build();
  // Byte 3 holds 0x80, so the low four bytes read as negative and the header is refused even
  // though the sign bit in byte 7 is clear.
  data.replace(24, 8, std::string("\x00\x00\x00\x80\x00\x00\x00\x00", 8));  // low four negative
  EXPECT_EQ(patched("", data), "bsdiff.header:system:0");
  data.replace(24, 8, number(-3));
  EXPECT_EQ(patched("", data), "bsdiff.header:system:0");
  // Outside the header, read_number applies the sign bit to the whole value.
  EXPECT_EQ(bsdiff::read_number(reinterpret_cast<const std::uint8_t*>(number(-7).data())), -7);
}

TEST(BsdiffSteps, EveryFailureWithItsCode) {
  // Applied to old "AB", the triple {2,1,0} adds 01 01 to give "BC" and copies "e", so the new
  // content is "BCe". The CRC cases below use this patch.
  const std::string good =
      Crafted{.triples = {{2, 1, 0}}, .diff = "\x01\x01", .extra = "e", .new_size = 3}.build();
  std::string truncated_diff =
      Crafted{.triples = {{4, 0, 0}}, .diff = "abcd", .new_size = 4}.build();
  {
    // cut the diff stream in half, keeping the header's D
    const std::size_t c = static_cast<std::size_t>(
        bsdiff::read_number(reinterpret_cast<const std::uint8_t*>(&truncated_diff[8])));
    const std::size_t d = static_cast<std::size_t>(
        bsdiff::read_number(reinterpret_cast<const std::uint8_t*>(&truncated_diff[16])));
    // The diff stream occupies [32 + C, 32 + C + D). The header is made to claim D / 2, and the
    // second half of the stream is erased so the extra stream still follows right after it. For
    // example, with D = 40 the header says 20 and bytes 32 + C + 20 onward lose 20 bytes.
    truncated_diff.replace(16, 8, number(static_cast<std::int64_t>(d / 2)));
    truncated_diff.erase(32 + c + d / 2, d - d / 2);
  }
  // Twelve zero bytes are one and a half numbers of a 24-byte triple. A new size of 4 forces a
  // triple to be read, so the control stream ends inside it.
  std::string half_triple =
      Crafted{.triples = {}, .new_size = 4, .control_override = bzip2(std::string(12, '\0'))}
          .build();
  std::string bad_extra = Crafted{.triples = {{0, 2, 0}}, .extra = "xy", .new_size = 2}.build();
  // With no trailer, this offset falls inside the compressed extra stream. Flipping one bit there
  // makes bzip2 fail with a negative code, which is why the expected value is only a prefix ending
  // in '-'.
  bad_extra[bad_extra.size() - 10] ^= 0x40;
  struct Case {
    const char* what;
    std::string patch;
    bsdiff::Mode mode;
    std::string old_data;
    std::string expected;  // a prefix when it ends with ':'
  };
  const std::vector<Case> cases = {
      {"too short for the magic", "BSDIFF4", bsdiff::Mode::plain, "", "bsdiff.signature:system:0"},
      {"wrong magic", "BSDIFF41" + good.substr(8), bsdiff::Mode::plain, "",
       "bsdiff.signature:system:0"},
      {"shorter than the header", "BSDIFF40" + std::string(20, '\0'), bsdiff::Mode::plain, "",
       "bsdiff.header:system:0"},
      {"streams pass the end", "BSDIFF40" + number(1000) + number(0) + number(1) + "xx",
       bsdiff::Mode::plain, "", "bsdiff.header:system:0"},
      {"negative control length", "BSDIFF40" + number(-1) + number(0) + number(1) + "xx",
       bsdiff::Mode::plain, "", "bsdiff.header:system:0"},
      {"old CRC differs", good + crc("other"), bsdiff::Mode::crc_old, "AB",
       "bsdiff.crc_old:system:0"},
      {"new CRC differs", good + crc("XYZ") + crc("AB"), bsdiff::Mode::crc_both, "AB",
       "bsdiff.crc_new:"},
      {"control ends inside a triple", half_triple, bsdiff::Mode::plain, "",
       "bsdiff.ctrl.bz2:bz2:4"},
      {"no control stream", "BSDIFF40" + number(0) + number(0) + number(5) + bzip2("") + bzip2(""),
       bsdiff::Mode::plain, "", "bsdiff.ctrl.bz2:bz2:0"},
      {"corrupt control stream",
       "BSDIFF40" + number(12) + number(0) + number(5) + "BZx9xxxxxxxx" + bzip2(""),
       bsdiff::Mode::plain, "", "bsdiff.ctrl.bz2:bz2:-"},
      {"negative x", Crafted{.triples = {{-1, 0, 0}}, .new_size = 4}.build(), bsdiff::Mode::plain,
       "", "bsdiff.ctrl.diff:"},
      {"x past the new size",
       Crafted{.triples = {{5, 0, 0}}, .diff = "abcde", .new_size = 4}.build(), bsdiff::Mode::plain,
       "", "bsdiff.ctrl.diff:"},
      {"negative y", Crafted{.triples = {{0, -2, 0}}, .new_size = 4}.build(), bsdiff::Mode::plain,
       "", "bsdiff.ctrl.extra:"},
      {"y past the new size",
       Crafted{.triples = {{0, 5, 0}}, .extra = "abcde", .new_size = 4}.build(),
       bsdiff::Mode::plain, "", "bsdiff.ctrl.extra:"},
      {"diff stream ends early",
       Crafted{.triples = {{4, 0, 0}}, .diff = "ab", .new_size = 4}.build(), bsdiff::Mode::plain,
       "", "bsdiff.diff.bz2:bz2:4"},
      {"diff stream cut", truncated_diff, bsdiff::Mode::plain, "", "bsdiff.diff.bz2:bz2:-7"},
      {"extra stream ends early",
       Crafted{.triples = {{0, 4, 0}}, .extra = "ab", .new_size = 4}.build(), bsdiff::Mode::plain,
       "", "bsdiff.extra.bz2:bz2:4"},
      {"corrupt extra stream", bad_extra, bsdiff::Mode::plain, "", "bsdiff.extra.bz2:bz2:-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string result = patched(c.old_data, c.patch, c.mode);
    // An expectation ending in ':' or '-' is matched as a prefix of the result. A ':' ending
    // additionally requires the value to be 0, while '-' accepts any negative value.
    if (c.expected.back() == ':' || c.expected.back() == '-') {
      EXPECT_EQ(result.substr(0, c.expected.size()), c.expected) << result;
    } else {
      EXPECT_EQ(result, c.expected);
    }
    if (c.expected.back() == ':') {
      EXPECT_EQ(result.back(), '0') << result;  // value 0
    }
  }
}

trust::Sha256Digest sha256(const std::string& data) {
  trust::Sha256 hash;
  hash.update(data.data(), data.size());
  return hash.finish();
}

// The installed file's expected SHA-256 is taken as the diff reads the file, so the bytes a diff
// passes over, reads twice or never reaches must count all the same: one byte changed where the
// diff does not look is refused, and the refusal wins over a failure that comes after it.
TEST(BsdiffOldHash, TheWholeInstalledFileCountsWhateverTheDiffReads) {
  TempDir dir;
  const std::string old_data = sample(200000, 5);  // several chunks
  struct Case {
    const char* what;
    Crafted patch;
    std::size_t changed_at;  // the byte of the installed file changed for the refusal
  };
  const auto zeros = [](std::size_t n) { return std::string(n, '\0'); };
  const std::vector<Case> cases = {
      {"read in order",
       {.triples = {{200000, 0, 0}}, .diff = zeros(200000), .new_size = 200000},
       123457},
      {"a stretch passed over",
       {.triples = {{1000, 0, 150000}, {49000, 0, 0}}, .diff = zeros(50000), .new_size = 50000},
       80000},
      {"back and forth, the end never read",
       {.triples = {{0, 0, 100000}, {10000, 0, -110000}, {50000, 0, 0}},
        .diff = zeros(60000),
        .new_size = 60000},
       170000},
      {"the start passed over, reads past the end",
       {.triples = {{0, 0, 190000}, {20000, 0, 0}}, .diff = zeros(20000), .new_size = 20000},
       0},
      {"nothing read", {.triples = {{0, 5, 0}}, .extra = "hello", .new_size = 5}, 5},
  };
  const fs::path installed = dir / "game.bin";
  // The directory handle and the relative name "game.bin" are what the Target addresses.
  // &expected_old is what makes apply check the installed file's SHA-256.
  common::FileHandle root(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const trust::Sha256Digest expected_old = sha256(old_data);
  const auto apply = [&](const std::string& patch, bsdiff::Mode mode,
                         const std::atomic<bool>* stop = nullptr) {
    const patch::Target target{root.get(), "game.bin", stop, nullptr, &expected_old, false};
    boost::system::error_code ec = patch::no_error();
    const patch::Step step = bsdiff::apply(target, bytes(patch), mode, ec);
    return step ? *step + ":" + ec.category().name() + ":" + std::to_string(ec.value()) : "";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string plain = c.patch.build();
    const std::string want = patched(old_data, plain);
    std::string changed = old_data;
    // Flipping the lowest bit keeps the file size the same, so only the hash can notice the
    // change.
    changed[c.changed_at] ^= 1;
    // Plain, then with the CRC-32 pass over the installed file first.
    const std::vector<std::pair<std::string, bsdiff::Mode>> kinds = {
        {plain, bsdiff::Mode::plain},
        {plain + crc(old_data), bsdiff::Mode::crc_old},
        {plain + crc(want) + crc(old_data), bsdiff::Mode::crc_both}};
    for (const auto& [patch, mode] : kinds) {
      SCOPED_TRACE(static_cast<int>(mode));
      // The changed file must be refused and left untouched in every mode. The same patch is then
      // applied to the right file, which must succeed and replace the content with want.
      write_file(installed, changed);
      EXPECT_EQ(apply(patch, mode), "sign.old_hash:system:0");
      EXPECT_EQ(read_file(installed), changed);
      write_file(installed, old_data);
      EXPECT_EQ(apply(patch, mode), "");
      EXPECT_EQ(read_file(installed), want);
    }
  }
  // A failure after the hash's reads, with the right and the wrong installed file; a stop ends
  // at once.
  const std::string short_diff =
      Crafted{.triples = {{4, 0, 0}}, .diff = "ab", .new_size = 4}.build();
  write_file(installed, old_data);
  // The diff stream is short, so with the right file the bzip2 failure is reported. With one byte
  // appended, the hash refusal wins over that later failure.
  EXPECT_EQ(apply(short_diff, bsdiff::Mode::plain), "bsdiff.diff.bz2:bz2:4");
  write_file(installed, old_data + "x");
  EXPECT_EQ(apply(short_diff, bsdiff::Mode::plain), "sign.old_hash:system:0");
  // The stop flag is already set, so the apply ends at the new.write step and the installed file
  // keeps its content.
  std::atomic<bool> stop{true};
  EXPECT_EQ(apply(cases[0].patch.build(), bsdiff::Mode::plain, &stop), "new.write:system:995");
  EXPECT_EQ(read_file(installed), old_data + "x");
  std::vector<std::string> left;
  // Only game.bin may remain; any other entry would be a leftover temporary file.
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"game.bin"}) << "a temporary file was left";
}

}  // namespace
}  // namespace patch_test
