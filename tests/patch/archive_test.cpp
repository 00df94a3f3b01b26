// The archive reader over archives made by Python's zipfile: every method, prepended bytes, the
// comment limit, the end record nearest the end, and every step a damaged archive can reach.

#include "patch/archive.hpp"

#include "common/text.hpp"
#include "patch/step.hpp"
#include "support.hpp"

#include <functional>
#include <map>

namespace patch_test {
namespace {

using patch::PatchArchive;

struct Opened {
  // Failures are described in error, not thrown, so every test compares plain strings.
  PatchArchive archive;
  std::string error;  // "step:category:value", "" when open succeeded
};

std::string step_text(const patch::Step& step, const boost::system::error_code& ec) {
  // A null step means success; otherwise the text looks like "zip.eocd:system:11", and tests
  // compare it whole.
  if (!step) return "";
  return *step + ":" + ec.category().name() + ":" + std::to_string(ec.value());
}

void open_archive(Opened& o, const fs::path& path) {
  // The code starts as no_error(), and open() returns the step that failed, or a null step.
  boost::system::error_code ec = patch::no_error();
  o.error = step_text(o.archive.open(path, ec), ec);
}

// The item's data, or its error text.
std::string read(PatchArchive& archive, int index) {
  // A failed read returns "error " plus the step text; damaged() strips that six-character prefix.
  patch::Bytes buffer;
  boost::system::error_code ec = patch::no_error();
  const patch::Step step = archive.read_item(index, buffer, ec);
  return step ? "error " + step_text(step, ec) : text(buffer);
}

TEST(PatchArchive, ReadsEveryMethodOfZipfile) {
  TempDir dir;
  const std::string big = sample(50000, 1);
  const std::vector<Entry> entries = {
      {"stored.raw", big, "stored"},      {"deflated.raw", big, "deflated"},
      {"bzip2.raw", big, "bzip2"},        {"lzma.raw", big, "lzma"},
      {"empty-stored.raw", "", "stored"}, {"empty-deflated.raw", "", "deflated"},
      {"empty-bzip2.raw", "", "bzip2"},   {"empty-lzma.raw", "", "lzma"},
  };
  Opened o;
  open_archive(o, make_archive(dir, "a.zip", entries));
  ASSERT_EQ(o.error, "");
  // Empty entries for every method still count as items and must read back as empty strings.
  ASSERT_EQ(o.archive.item_count(), static_cast<int>(entries.size()));
  for (int i = 0; i < o.archive.item_count(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(o.archive.item_name(i), common::utf8_to_utf16(entries[i].name));
    EXPECT_EQ(read(o.archive, i), entries[i].data);
  }
  // Items read in any order, any number of times.
  EXPECT_EQ(read(o.archive, 3), big);
  EXPECT_EQ(read(o.archive, 0), big);
}

TEST(PatchArchive, PrependedBytesAreSkippedThroughTheBase) {
  TempDir dir;
  Opened o;
  open_archive(o, make_archive(dir, "sfx.zip",
                               {{"a.raw", "first", "deflated"}, {"b/c.raw", "second", "stored"}},
                               {.prefix_size = 4096}));
  // Both items are found behind 4096 leading bytes, with one deflated and one stored.
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(read(o.archive, 0), "first");
  EXPECT_EQ(read(o.archive, 1), "second");
}

TEST(PatchArchive, EndRecordMustLieInTheLast8192Bytes) {
  struct Case {
    std::size_t comment;
    const char* error;
  };
  // The end record is 22 bytes plus the comment, so a comment of 8170 ends it exactly 8192 bytes
  // from the file's end and 8171 pushes its start one byte too far.
  for (const Case c : {Case{0, ""}, Case{8170, ""}, Case{8171, "zip.eocd:system:11"}}) {
    SCOPED_TRACE(c.comment);
    TempDir dir;
    Opened o;
    open_archive(o, make_archive(dir, "c.zip", {{"a.raw", "x"}}, {.comment_size = c.comment}));
    EXPECT_EQ(o.error, c.error);
  }
}

TEST(PatchArchive, FilesTooShortForAnEndRecordFail) {
  // All sizes are under the 22-byte end record; for 21 the signature is even at the start, and it
  // still fails at zip.eocd.
  for (const std::size_t size : {0, 1, 21}) {
    TempDir dir;
    std::string data(size, 'P');
    // Files of 0 and 1 byte are too short for the 4-byte signature and stay all 'P'.
    if (size >= 4) data.replace(0, 4, "PK\x05\x06", 4);
    write_file(dir / "short.zip", data);
    Opened o;
    open_archive(o, dir / "short.zip");
    EXPECT_EQ(o.error, "zip.eocd:system:11") << size;
  }
}

TEST(PatchArchive, EndRecordNearestTheEndWins) {
  TempDir dir;
  const std::string first = read_file(make_archive(dir, "1.zip", {{"one.raw", "1"}}));
  const std::string second =
      read_file(make_archive(dir, "2.zip", {{"two.raw", "2"}, {"three.raw", "3"}}));
  // The second archive's offsets count from its own start, so reading "3" shows the reader treats
  // the first archive's bytes as a prefix.
  write_file(dir / "both.zip", first + second);
  Opened o;
  open_archive(o, dir / "both.zip");
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.archive.item_count(), 2);
  EXPECT_EQ(o.archive.item_name(0), u"two.raw");
  EXPECT_EQ(read(o.archive, 1), "3");
}

TEST(PatchArchive, ZeroItems) {
  TempDir dir;
  Opened o;
  open_archive(o, make_archive(dir, "empty.zip", {}));
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.archive.item_count(), 0);
  // With no items, index 0 is already out of range.
  EXPECT_THROW(o.archive.item_name(0), std::out_of_range);
}

TEST(PatchArchive, NamesArePassedOnAsStored) {
  TempDir dir;
  Opened o;
  open_archive(
      o, make_archive(dir, "n.zip",
                      {{"data/a.raw", ""}, {"dir\\b.raw", ""}, {"d\xc3\xa9j\xc3\xa0.raw", ""}}));
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.archive.item_name(0), u"data/a.raw");
  EXPECT_EQ(o.archive.item_name(1), u"dir\\b.raw");
  EXPECT_EQ(o.archive.item_name(2), u"d\u00e9j\u00e0.raw");
  // Both one before the first index and one past the last throw out_of_range with the text "file
  // index".
  for (const int bad : {-1, 3}) {
    try {
      o.archive.item_name(bad);
      ADD_FAILURE() << bad;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "file index");
    }
  }
}

TEST(PatchArchive, InvalidUtf8NameBecomesReplacementCharacter) {
  TempDir dir;
  std::string zip = read_file(make_archive(dir, "u.zip", {{"ab.raw", "x"}}));
  const Layout l = layout_of(zip);
  // A central directory record has a fixed 46-byte part before the name, so this replaces the 'a'
  // of "ab.raw"; the local header keeps the valid name.
  zip[l.records[0] + 46] = '\xff';  // the central directory's name governs
  write_file(dir / "u.zip", zip);
  Opened o;
  open_archive(o, dir / "u.zip");
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.archive.item_name(0), u"\ufffdb.raw");
}

TEST(PatchArchive, CrcIsNotChecked) {
  TempDir dir;
  std::string zip = read_file(make_archive(dir, "crc.zip", {{"a.raw", "content"}}));
  const Layout l = layout_of(zip);
  // Offset 16 of the central record and 14 of the local header hold the CRC-32; both are wrong,
  // and the read still succeeds.
  put32(zip, l.records[0] + 16, 0xDEADBEEF);
  put32(zip, l.locals[0] + 14, 0xDEADBEEF);
  write_file(dir / "crc.zip", zip);
  Opened o;
  open_archive(o, dir / "crc.zip");
  EXPECT_EQ(read(o.archive, 0), "content");
}

TEST(PatchArchive, LocalHeaderLengthsLocateTheData) {
  TempDir dir;
  std::string zip = read_file(make_archive(dir, "x.zip", {{"a.raw", "payload"}}));
  const Layout l = layout_of(zip);
  // Give the local header an extra field the central directory does not have.
  const std::size_t after_name = l.locals[0] + 30 + get16(zip, l.locals[0] + 26);
  zip.insert(after_name, "EXTR");
  put16(zip, l.locals[0] + 28, 4);
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  // Offset 16 of the end record is the central directory's position, which moved 4 bytes later
  // with the insertion.
  put32(zip, end + 16, get32(zip, end + 16) + 4);
  write_file(dir / "x.zip", zip);
  Opened o;
  open_archive(o, dir / "x.zip");
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(read(o.archive, 0), "payload");
}

TEST(PatchArchive, UnknownMethodFailsOnlyItsItem) {
  TempDir dir;
  Opened o;
  open_archive(
      o, make_archive(dir, "m.zip",
                      {{"a.raw", "a"}, {"b.raw", "b", "stored", 9}, {"c.raw", "c", "deflated"}}));
  ASSERT_EQ(o.error, "");
  // The unknown method fails item 1 alone; items 0 and 2, read after it, still decode.
  EXPECT_EQ(read(o.archive, 1), "error zip.method:system:0");
  EXPECT_EQ(read(o.archive, 0), "a");
  EXPECT_EQ(read(o.archive, 2), "c");
}

// A two-entry archive changed by `edit`, then opened and item 0 read: the open's error, or the
// read's result.
struct Damage {
  // The edit receives the layout of the unedited bytes, so edits at several offsets all use the
  // original positions.
  const char* what;
  std::function<void(std::string& zip, const Layout& l)> edit;
  const char* expected;  // "open <error>", "read <error>" or "data <content>"
};

// The zip is taken by value, so each case edits a fresh copy of the base archive, and every case
// reuses the file d.zip.
std::string damaged(const TempDir& dir, std::string zip, const Damage& d) {
  d.edit(zip, layout_of(zip));
  write_file(dir / "d.zip", zip);
  Opened o;
  open_archive(o, dir / "d.zip");
  if (!o.error.empty()) return "open " + o.error;
  const std::string r = read(o.archive, 0);
  // rfind(..., 0) == 0 tests for the "error " prefix; substr(6) removes it.
  return r.rfind("error ", 0) == 0 ? "read " + r.substr(6) : "data " + r;
}

TEST(PatchArchiveSteps, DamagedStructure) {
  const std::vector<Damage> cases = {
      {"directory signature", [](std::string& z, const Layout& l) { z[l.records[1]] = 'X'; },
       "open zip.cd.signature:system:11"},
      {"more records counted than present",
       [](std::string& z, const Layout& l) { put16(z, l.end + 10, 3); },
       "open zip.cd.signature:system:11"},
      {"directory reaching before the file",
       [](std::string& z, const Layout& l) {
         // End record offset 12 is the directory size; a size past its own position makes the
         // start before byte 0, which fails at zip.cd.seek.
         put32(z, l.end + 12, static_cast<std::uint32_t>(l.end + 100));
       },
       "open zip.cd.seek:system:131"},
      {"directory larger than the file",
       [](std::string& z, const Layout& l) { put32(z, l.end + 12, 0xFFFFFF00u); },
       "open zip.cd.read:system:0"},
      {"local signature", [](std::string& z, const Layout& l) { z[l.locals[0] + 2] = 'X'; },
       "read zip.hdr.signature:system:11"},
      {"local header past the end",
       [](std::string& z, const Layout& l) {
         // Offset 42 of a central record is its local header's position; 10 bytes before the end
         // leaves too little for the 30-byte header.
         put32(z, l.records[0] + 42, static_cast<std::uint32_t>(z.size() - 10));
       },
       "read zip.hdr.read:system:0"},
      {"local header at a negative position",
       [](std::string& z, const Layout& l) { put32(z, l.records[0] + 42, 0x80000000u); },
       "read zip.hdr.seek:system:131"},
      {"data past the end",
       [](std::string& z, const Layout& l) {
         // Offset 20 is the compressed size; the whole file's length cannot fit after the local
         // header.
         put32(z, l.records[0] + 20, static_cast<std::uint32_t>(z.size()));
       },
       "read zip.data.read:system:0"},
      {"data size near 4 GiB",
       [](std::string& z, const Layout& l) { put32(z, l.records[0] + 20, 0xFFFFFFF0u); },
       "read zip.data.read:system:0"},
      {"stored size 0", [](std::string& z, const Layout& l) { put32(z, l.records[0] + 20, 0); },
       "data "},
  };
  TempDir dir;
  const std::string zip =
      read_file(make_archive(dir, "base.zip", {{"a.raw", "first item"}, {"b.raw", "second"}}));
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    EXPECT_EQ(damaged(dir, zip, d), d.expected);
  }
  Opened missing, folder;
  open_archive(missing, dir / "missing.zip");
  EXPECT_EQ(missing.error, "zip.open:system:2");
  open_archive(folder, dir.path());
  EXPECT_EQ(folder.error, "zip.open:system:5");
}

TEST(PatchArchiveSteps, DamagedEntries) {
  const std::string data = sample(30000, 7);
  // Changes the declared uncompressed size, at central offset 24, by delta; +1 or -1 makes it
  // disagree with the stream.
  const auto set_size = [](std::int64_t delta) {
    return [delta](std::string& z, const Layout& l) {
      put32(z, l.records[0] + 24, static_cast<std::uint32_t>(get32(z, l.records[0] + 24) + delta));
    };
  };
  // Scales the compressed size at offset 20: 50 halves it, and 0 leaves no bytes at all.
  const auto cut_stored = [](std::int64_t keep_percent) {
    return [keep_percent](std::string& z, const Layout& l) {
      put32(z, l.records[0] + 20,
            static_cast<std::uint32_t>(get32(z, l.records[0] + 20) * keep_percent / 100));
    };
  };
  const auto data_at = [](std::string& z, const Layout& l) {
    // Data begins after the 30-byte local header, the name and the local extra field.
    return l.locals[0] + 30 + get16(z, l.locals[0] + 26) + get16(z, l.locals[0] + 28);
  };
  const auto flip = [data_at](std::size_t offset) {
    // XOR with 0x55 changes every pair of bits, so the byte always differs from the original.
    return
        [data_at, offset](std::string& z, const Layout& l) { z[data_at(z, l) + offset] ^= 0x55; };
  };
  struct MethodCase {
    const char* method;
    Damage damage;
  };
  const std::vector<MethodCase> cases = {
      {"deflated", {"declared size larger", set_size(1), "read deflate.size:system:0"}},
      {"deflated", {"declared size smaller", set_size(-1), "read deflate.error:system:0"}},
      {"deflated", {"stored bytes cut", cut_stored(50), "read deflate.error:system:0"}},
      {"deflated",
       {"bad block type", [data_at](std::string& z, const Layout& l) { z[data_at(z, l)] |= 0x06; },
        "read deflate.error:system:0"}},
      {"bzip2", {"declared size larger", set_size(1), "read bz2.unpack:bz2:4"}},
      {"bzip2", {"stream cut", cut_stored(50), "read bz2.unpack:bz2:-7"}},
      {"bzip2", {"bad magic", flip(0), "read bz2.unpack:bz2:-5"}},
      {"bzip2", {"corrupt block", flip(40), "read bz2.unpack:bz2:-4"}},
      {"bzip2",
       {"declared size 0 never decodes",
        [flip](std::string& z, const Layout& l) {
          // The magic is broken, but a declared size of 0 means nothing is decoded, so the read
          // gives empty data.
          flip(0)(z, l);
          put32(z, l.records[0] + 24, 0);
        },
        "data "}},
      {"lzma", {"fewer than 9 bytes", cut_stored(0), "read lzma.header_size:system:0"}},
      {"lzma",
       {"properties size 4",
        [data_at](std::string& z, const Layout& l) { z[data_at(z, l) + 2] = 4; },
        "read lzma.props_size:system:0"}},
      {"lzma",
       {"properties byte 225",
        [data_at](std::string& z, const Layout& l) {
          // The first properties byte must be below 9 * 5 * 5 = 225, so 225 is the smallest value
          // that fails.
          z[data_at(z, l) + 4] = static_cast<char>(225);
        },
        "read lzma.props:system:0"}},
      {"lzma", {"stream cut", cut_stored(50), "read lzma.eof:system:0"}},
      {"lzma", {"first range-coder byte not 0", flip(9), "read lzma.bad_stream:system:0"}},
  };
  TempDir dir;
  std::map<std::string, std::string> base;
  // Each method's base holds the damaged item as a.raw, index 0, plus a small second item b.raw.
  for (const char* method : {"deflated", "bzip2", "lzma"})
    base[method] = read_file(
        make_archive(dir, std::string(method) + ".zip", {{"a.raw", data, method}, {"b.raw", "x"}}));
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + ": " + c.damage.what);
    EXPECT_EQ(damaged(dir, base[c.method], c.damage), c.damage.expected);
  }
}

TEST(PatchArchiveSteps, LenientSizesAsDeclared) {
  // A bzip2 entry whose declared size is reached before the end mark, and an LZMA entry whose
  // end mark comes before its declared size, both succeed with the declared size.
  const std::string data = "0123456789abcdef";
  TempDir dir;
  std::string zip =
      read_file(make_archive(dir, "l.zip", {{"b.raw", data, "bzip2"}, {"l.raw", data, "lzma"}}));
  const Layout l = layout_of(zip);
  // bzip2 item: 10 of the 16 bytes are declared, so decoding stops at 10 before its end mark.
  put32(zip, l.records[0] + 24, 10);
  // LZMA item: 20 bytes are declared, and the stream ends at 16, so the result is padded with 4
  // zero bytes.
  put32(zip, l.records[1] + 24, 20);
  write_file(dir / "l.zip", zip);
  Opened o;
  open_archive(o, dir / "l.zip");
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(read(o.archive, 0), data.substr(0, 10));
  EXPECT_EQ(read(o.archive, 1), data + std::string(4, '\0'));
}

}  // namespace
}  // namespace patch_test
