// patch::PatcherImpl: the Patcher (patch/patcher.hpp) over one PatchArchive. Items stream from
// the archive through their decoders into the target's temporary file; a diff item's patch is
// read again where each of its streams starts, so no item is held whole.
//
// Not thread-safe: the owner calls it from one thread at a time.
#pragma once

#include "common/beneath.hpp"
#include "common/file_handle.hpp"
#include "patch/archive.hpp"
#include "patch/patcher.hpp"
#include "patch/source.hpp"
#include "patch/step.hpp"

#include <atomic>
#include <filesystem>
#include <string>

namespace patch {

class PatcherImpl final : public Patcher {
 public:
  // root: the game root every item name is relative to (an absolute path); stop: as for
  // create_patcher (patch/patcher.hpp).
  explicit PatcherImpl(std::filesystem::path root, const std::atomic<bool>* stop = nullptr);
  // root: the game root, already open (common::open_root).
  explicit PatcherImpl(common::FileHandle root, const std::atomic<bool>* stop = nullptr);

  int open(const std::filesystem::path& path) override;
  void process(int index) override;
  std::u16string name(int index) override;

  int item_count() const noexcept { return archive_.item_count(); }

 private:
  Step apply_item(int index, boost::system::error_code& ec);
  Step write_target(int root_fd, int index, const std::string& kind, const std::string& target,
                    Source& item, boost::system::error_code& ec);

  std::filesystem::path root_;
  common::FileHandle root_dir_;  // when given open; else root_ is opened for each item
  PatchArchive archive_;
  const std::atomic<bool>* stop_;  // the owner's; may be null
};

}  // namespace patch
