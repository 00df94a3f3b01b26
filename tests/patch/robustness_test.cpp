// Garbage in, a step failure out: random mutations (fixed seed) of a valid archive and of each
// decoder's input must never crash, hang or escape the step convention. Run under ASan/UBSan
// this is the fuzz smoke of the unit tests.

#include "patch/bsdiff.hpp"
#include "patch/decoders.hpp"
#include "patch/patcher_impl.hpp"
#include "support.hpp"

#include <map>
#include <random>
#include <regex>

namespace patch_test {
namespace {

// This accepts step:category:code with category system or bz2 and an optionally negative decimal
// code; a bare text such as "file index" fails it.
bool is_step_error(const std::string& text) {
  static const std::regex form(R"(^[A-Za-z0-9_.]+:(system|bz2):-?[0-9]+$)");
  return std::regex_match(text, form);
}

class Mutator {
 public:
  // A fixed seed makes every round reproducible, so a failing round number points at the same
  // input each run.
  explicit Mutator(std::uint32_t seed) : random_(seed) {}

  std::string operator()(std::string data) {
    // Empty input is returned unchanged, because every mutation picks a position inside the data.
    if (data.empty()) return data;
    switch (pick(5)) {
      case 0:  // a few bytes changed
        // Between 1 and 4 positions are each set to a random byte; the same position may be picked
        // twice.
        for (int n = 1 + static_cast<int>(pick(4)); n > 0; --n)
          data[pick(data.size())] = static_cast<char>(pick(256));
        break;
      case 1:  // cut short
        // The new length is in 0..size-1, so the data always gets at least one byte shorter.
        data.resize(pick(data.size()));
        break;
      case 2: {  // a 32-bit field set to an edge value
        static const std::uint32_t edges[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF};
        if (data.size() >= 4) {
          // Positions 0..size-4 keep the four bytes inside the data; half the time the value is
          // one of the edges, otherwise a random 32-bit value.
          const std::size_t at = pick(data.size() - 3);
          put32(data, at, pick(2) ? edges[pick(6)] : static_cast<std::uint32_t>(random_()));
        }
        break;
      }
      case 3: {  // bytes inserted
        std::string extra(1 + pick(16), '\0');
        for (char& c : extra) c = static_cast<char>(pick(256));
        // Between 1 and 16 random bytes are inserted at any position, including the end.
        data.insert(pick(data.size() + 1), extra);
        break;
      }
      default:  // a run of bytes removed
        // std::string::erase stops at the end, so a run of up to 64 bytes starting near the end
        // simply removes the tail.
        data.erase(pick(data.size()), 1 + pick(64));
    }
    return data;
  }
  // pick(0) returns 0 instead of taking a remainder by zero.
  std::size_t pick(std::size_t n) { return n ? random_() % n : 0; }

 private:
  std::mt19937 random_;
};

TEST(Robustness, MutatedArchivesFailCleanly) {
  TempDir work;
  const fs::path root = work / "game";
  fs::create_directories(root);
  const std::string old_data = sample(3000, 51), new_data = sample(3500, 52);
  const std::string diff = make_bsdiff(work, old_data, new_data);
  // The base archive holds every item kind, each stored with a different zip compression; the
  // bsdiff_crc2 entry carries zero checksums rather than the real ones.
  const std::string base = read_file(make_archive(
      work, "base.zip",
      {{"d/a.raw", sample(2000, 53), "deflated"},
       {"d/b.bz2", bzip2(sample(2000, 54)), "stored"},
       {"d/c.lzma2_p", std::string(1, '\x08') + xz_raw_lzma2(work, sample(2000, 55)), "bzip2"},
       {"old.bin.bsdiff", diff, "lzma"},
       {"old.bin.bsdiff_crc2", diff + le32(0) + le32(0), "stored"},
       {"d/e/", ""},
       {"d/gone.delete", ""}}));

  Mutator mutate(20261213);
  int opened = 0, applied = 0;
  for (int round = 0; round < 500; ++round) {
    write_file(work / "m.zip", mutate(base));
    // old.bin is rewritten every round, because a bsdiff item that applied in the previous round
    // replaced it.
    write_file(root / "old.bin", old_data);
    patch::PatcherImpl patcher(root);
    int count = 0;
    try {
      count = patcher.open(work / "m.zip");
      ++opened;
    } catch (const std::exception& e) {
      // A failed open must also report a step error; the round then skips its items.
      ASSERT_TRUE(is_step_error(patch::error_text(e))) << patch::error_text(e);
      continue;
    }
    for (int i = 0; i < count; ++i) {
      try {
        patcher.process(i);
        ++applied;
      } catch (const std::exception& e) {
        ASSERT_TRUE(is_step_error(patch::error_text(e))) << round << ": " << patch::error_text(e);
      }
      // name(i) must work for every index below the opened count, whether or not that item failed.
      patcher.name(i);
    }
  }
  // The mutations must leave enough intact to exercise the items, not only the open.
  EXPECT_GT(opened, 100);
  EXPECT_GT(applied, 100);
  // Nothing was written outside the root.
  for (const auto& e : fs::directory_iterator(work.path()))
    EXPECT_TRUE(e.path() == root || e.path().extension() == ".zip" ||
                e.path().extension() == ".json" ||
                e.path().filename().string().rfind("bsdiff.", 0) == 0 ||
                e.path().filename().string().rfind("xz.", 0) == 0)
        << e.path();
}

TEST(Robustness, MutatedDecoderInputsFailCleanly) {
  TempDir work;
  const std::string data = sample(4000, 61);
  const std::string bz = bzip2(data);
  const std::string lzma2 = std::string(1, '\x08') + xz_raw_lzma2(work, data);
  const std::string old_data = sample(3000, 62);
  const std::string diff = make_bsdiff(work, old_data, sample(3300, 63));
  // The deflate and LZMA entry inputs come from zipfile's own output.
  const std::string zip =
      read_file(make_archive(work, "z.zip", {{"a", data, "deflated"}, {"b", data, "lzma"}}));
  const Layout l = layout_of(zip);
  const auto stored = [&](int k) {
    // This is the zip local header: 30 fixed bytes, then the name and extra field, whose lengths
    // sit at offsets 26 and 28; the data length is the compressed size at offset 20 of the central
    // record.
    const std::size_t at =
        l.locals[k] + 30 + get16(zip, l.locals[k] + 26) + get16(zip, l.locals[k] + 28);
    return zip.substr(at, get32(zip, l.records[k] + 20));
  };
  const std::string deflate = stored(0), lzma = stored(1);

  // Every call either succeeds with exactly what it promises or names its failing step, with
  // an error code of the patcher's two kinds; a writer that fails leaves its target as it was
  // and nothing beside it.
  const fs::path target_dir = work / "out";
  fs::create_directories(target_dir);
  const fs::path target = target_dir / "target.bin";
  const std::string previous = "the content before the write";
  std::map<std::string, int> failures;
  const auto check = [&](const char* what, int round, const patch::Step& step,
                         const boost::system::error_code& ec) {
    // A null step is success; a failure is counted under its decoder name and then checked for the
    // shape of its step name and its error category.
    if (!step) return true;
    ++failures[what];
    static const std::regex step_name(R"(^[a-z0-9_]+(\.[A-Za-z0-9_]+)*$)");
    EXPECT_TRUE(std::regex_match(*step, step_name))
        << what << " round " << round << ": " << *step;
    EXPECT_TRUE(std::string(ec.category().name()) == "system" ||
                std::string(ec.category().name()) == "bz2")
        << what << " round " << round << ": " << ec.category().name();
    return false;
  };
  const auto decode = [&](const char* what, int round, auto decoder, const std::string& input,
                          std::uint32_t size) {
    boost::system::error_code ec = patch::no_error();
    patch::Bytes buffer = bytes(input);
    const patch::Step step = decoder(buffer, size, ec);
    if (check(what, round, step, ec)) {
      // On success a decoder must produce exactly the declared size, not just whatever the stream
      // held.
      EXPECT_EQ(buffer.size(), size) << what << " round " << round;
    }
  };
  const auto write = [&](const char* what, int round, auto writer, const std::string& input) {
    // The target is reset each call, so a failing writer is judged against known previous content.
    write_file(target, previous);
    boost::system::error_code ec = patch::no_error();
    const patch::Step step = writer(target, bytes(input), ec);
    if (!check(what, round, step, ec)) {
      EXPECT_EQ(read_file(target), previous) << what << " round " << round << ": " << *step;
    }
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(target_dir)) left.push_back(e.path());
    // Success or failure, the folder must hold only the target afterwards, with no temporary file
    // left beside it.
    EXPECT_EQ(left, std::vector<fs::path>{target}) << what << " round " << round;
  };
  // The writers are wrapped in lambdas with exactly the parameters the generic write helper calls
  // them with.
  const auto write_bz2 = [](const fs::path& t, const patch::Bytes& d, boost::system::error_code& ec) {
    return patch::write_bz2_item(t, d, ec);
  };
  const auto write_lzma2 = [](const fs::path& t, const patch::Bytes& d, boost::system::error_code& ec) {
    return patch::write_lzma2_item(t, d, ec);
  };

  Mutator mutate(7);
  for (int round = 0; round < 400; ++round) {
    const auto size =
        static_cast<std::uint32_t>(mutate.pick(2) ? data.size() : mutate.pick(1 << 20));
    decode("deflate", round, patch::decode_deflate_entry, mutate(deflate), size);
    decode("bzip2", round, patch::decode_bzip2_entry, mutate(bz), size);
    decode("lzma", round, patch::decode_lzma_entry, mutate(lzma), size);
    write("bz2 item", round, write_bz2, mutate(bz));
    write("lzma2 item", round, write_lzma2, mutate(lzma2));
    boost::system::error_code ec = patch::no_error();
    patch::Bytes result;
    const patch::Step step = patch::bsdiff::apply_in_memory(
        bytes(old_data), bytes(mutate(diff)), static_cast<patch::bsdiff::Mode>(mutate.pick(3)),
        result, ec);
    // Only the step convention is checked here; a bsdiff result that succeeds is not compared with
    // anything.
    check("bsdiff", round, step, ec);
  }
  // The mutations reach every decoder's failure paths, not only its success.
  for (const char* what : {"deflate", "bzip2", "lzma", "bz2 item", "lzma2 item", "bsdiff"})
    EXPECT_GT(failures[what], 40) << what;
}

}  // namespace
}  // namespace patch_test
