// Stopping a patch item early: with the stop flag set, before the item starts or from another
// thread while its temporary file is being written, every file kind ends as a failure with
// ECANCELED (995) through its write step, the target keeps its old bytes and no temporary file
// is left.

#include "patch/bsdiff.hpp"
#include "patch/decoders.hpp"
#include "patch/patcher.hpp"

#include "common/text.hpp"
#include "support.hpp"

#include "testing/wait.hpp"

#include <boost/system/system_error.hpp>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace patch_test {
namespace {

using boost::system::error_code;

// True when a writer's temporary file is in dir.
bool has_temporary(const fs::path& dir) {
  return !testing_support::write_temporaries(dir).empty();
}

// Polls often: the stop has to land while the writer is inside one item.
constexpr auto kPollStep = std::chrono::milliseconds(1);

// Passes another source's bytes on; once a temporary file exists in dir, a read waits (bounded)
// until the stop flag is set, so the writer is inside its item when the stop arrives.
class GatedSource final : public patch::Source {
 public:
  GatedSource(std::unique_ptr<patch::Source> inner, const fs::path& dir,
              const std::atomic<bool>& stop)
      : inner_(std::move(inner)), dir_(dir), stop_(stop) {}
  patch::Step read(std::uint8_t* out, std::size_t n, std::size_t& got, error_code& ec) override {
    if (!stop_.load() && has_temporary(dir_))
      testing_support::wait_until([this] { return stop_.load(); }, std::chrono::seconds(30),
                                  kPollStep);
    return inner_->read(out, n, got, ec);
  }

 private:
  std::unique_ptr<patch::Source> inner_;
  fs::path dir_;
  const std::atomic<bool>& stop_;
};

// A patch in memory whose streams are gated as above.
class GatedPatch final : public patch::bsdiff::PatchData {
 public:
  GatedPatch(const patch::Bytes& patch, const fs::path& dir, const std::atomic<bool>& stop)
      : patch_(patch), dir_(dir), stop_(stop) {}
  std::uint64_t size() const override { return patch_.size(); }
  const std::uint8_t* head() const override { return patch_.head(); }
  const std::uint8_t* tail() const override { return patch_.tail(); }
  patch::Step open(std::uint64_t position, std::uint64_t count, std::unique_ptr<patch::Source>& out,
                   error_code& ec) override {
    std::unique_ptr<patch::Source> inner;
    if (patch::Step step = patch_.open(position, count, inner, ec)) return step;
    out = std::make_unique<GatedSource>(std::move(inner), dir_, stop_);
    return std::nullopt;
  }

 private:
  patch::bsdiff::PatchInMemory patch_;
  fs::path dir_;
  const std::atomic<bool>& stop_;
};

// One item of each file kind, 1 MiB of new content over an old target.
struct Kind {
  std::string suffix;  // the item's kind
  std::string method;  // how the archive stores it
  std::string step;    // the write step a stop ends it in
};
const std::vector<Kind> kKinds = {
    {"raw", "stored", "file.write"},        {"raw", "deflated", "file.write"},
    {"bz2", "stored", "file.write"},        {"lzma2_p", "stored", "file.write"},
    {"bsdiff_crc2", "stored", "new.write"},
};

class PatchStop : public ::testing::Test {
 protected:
  PatchStop() {
    fs::create_directories(root);
    write_file(old_path, old_content);
  }

  // The item's data for kind.
  std::string data(const std::string& kind) {
    if (kind == "raw") return new_content;
    if (kind == "bz2") return bzip2(new_content);
    if (kind == "lzma2_p") return lzma2_p(work, new_content, 16);  // a 1 MiB window
    return make_bsdiff(work, old_content, new_content) + crc(new_content) + crc(old_content);
  }

  TempDir work;
  fs::path root = work / "game";
  fs::path old_path = root / "target.bin";
  const std::string old_content = sample(256 << 10, 31);
  const std::string new_content = sample(1 << 20, 32);
};

TEST_F(PatchStop, StopBeforeTheItemCancelsItAndKeepsTheTarget) {
  std::vector<Entry> entries;
  for (const Kind& kind : kKinds)
    entries.push_back({"target.bin." + kind.suffix, data(kind.suffix), kind.method});
  entries.push_back({"folder/", ""});
  const fs::path archive = make_archive(work, "patch.zip", entries);
  std::atomic<bool> stop{false};
  auto patcher = patch::create_patcher(root, &stop);
  ASSERT_EQ(patcher->open(archive), static_cast<int>(entries.size()));
  stop.store(true);
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    SCOPED_TRACE(kKinds[i].suffix + " " + kKinds[i].method);
    try {
      patcher->process(static_cast<int>(i));
      ADD_FAILURE() << "the item applied";
    } catch (const std::exception& e) {
      EXPECT_EQ(patch::error_text(e), kKinds[i].step + ":system:995");
    }
    EXPECT_EQ(read_file(old_path), old_content);
    EXPECT_FALSE(has_temporary(root));
  }
  patcher->process(static_cast<int>(kKinds.size()));  // an item that writes no file applies
  EXPECT_TRUE(fs::is_directory(root / "folder"));
}

TEST_F(PatchStop, StopFromAnotherThreadEndsTheItemBeingWritten) {
  for (const Kind& kind : kKinds) {
    if (kind.method != "stored") continue;  // the writers see the item's data, not its entry
    SCOPED_TRACE(kind.suffix);
    const std::string item = data(kind.suffix);
    const patch::Bytes item_bytes = bytes(item);
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
      if (testing_support::wait_until([&] { return has_temporary(root); }, std::chrono::seconds(30),
                                      kPollStep))
        stop.store(true);
    });
    common::FileHandle dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const patch::Target target{dir.get(), "target.bin", &stop};
    error_code ec;
    patch::Step step;
    if (kind.suffix == "bsdiff_crc2") {
      GatedPatch patch(item_bytes, root, stop);
      step = patch::bsdiff::apply(target, patch, patch::bsdiff::Mode::crc_both, ec);
    } else {
      GatedSource source(std::make_unique<patch::MemorySource>(item_bytes), root, stop);
      if (kind.suffix == "raw") step = patch::write_raw_item(target, source, ec);
      if (kind.suffix == "bz2") step = patch::write_bz2_item(target, source, ec);
      if (kind.suffix == "lzma2_p") step = patch::write_lzma2_item(target, source, ec);
    }
    stopper.join();
    ASSERT_TRUE(stop.load()) << "no temporary file appeared";
    EXPECT_EQ(step.value_or("applied"), kind.step);
    EXPECT_EQ(ec, common::system_error_code(ECANCELED));
    EXPECT_EQ(read_file(old_path), old_content);
    EXPECT_FALSE(has_temporary(root));
  }
}

}  // namespace
}  // namespace patch_test
