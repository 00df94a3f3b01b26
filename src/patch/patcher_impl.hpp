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
#include "trust/policy.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace patch {

class PatcherImpl final : public Patcher {
 public:
  // root: the game root every item name is relative to (an absolute path); stop: as for
  // create_patcher (patch/patcher.hpp).
  explicit PatcherImpl(std::filesystem::path root, const std::atomic<bool>* stop = nullptr);
  // root: the game root, already open (common::open_root).
  explicit PatcherImpl(common::FileHandle root, const std::atomic<bool>* stop = nullptr);

  int open(const std::filesystem::path& path) override;
  int open(common::FileHandle archive) override;
  void process(int index) override;
  std::u16string name(int index) override;

  int item_count() const noexcept { return archive_.item_count(); }

  // Signed content (patch/patcher.hpp): the policy open() checks against; none by default.
  void set_policy(trust::Policy policy) { policy_ = std::move(policy); }
  // The archive's sequence is not recorded (a check, not an application).
  void set_record_sequence(bool record) { record_sequence_ = record; }
  // process() checks items without creating, writing, renaming or deleting anything: folder and
  // delete items do nothing, file items are decoded (diffs against the installed file) into
  // their hash check only.
  void set_dry_run(bool dry_run) { dry_run_ = dry_run; }
  // After open(): whether the archive's signature was verified, by which key, with what sequence.
  bool verified() const noexcept { return verified_; }
  const trust::KeyId& signer() const noexcept { return signer_; }
  std::uint64_t sequence() const noexcept { return sequence_; }

 private:
  Step check_signature(boost::system::error_code& ec);
  // Records the verified archive's sequence once no item is left to apply: "sign.sequence"
  // with the system's error when the record cannot be written.
  Step record_when_applied(boost::system::error_code& ec);
  // Throws "disk.space needed=N free=M" (common/disk_space.hpp) when the items cannot fit.
  void check_disk_space();
  Step apply_item(int index, boost::system::error_code& ec);
  Step write_target(int root_fd, int index, const std::string& kind, const std::string& target,
                    Source& item, boost::system::error_code& ec);

  std::filesystem::path root_;
  common::FileHandle root_dir_;  // when given open; else root_ is opened for each item
  PatchArchive archive_;
  const std::atomic<bool>* stop_;  // the owner's; may be null
  std::optional<trust::Policy> policy_;
  bool record_sequence_ = true;
  bool dry_run_ = false;
  bool verified_ = false;
  trust::KeyId signer_{};
  std::uint64_t sequence_ = 0;
  // Of a verified archive whose sequence is to be recorded: the items applied so far, how many
  // are not, and whether the sequence was recorded. Empty otherwise.
  std::vector<bool> applied_;
  std::size_t outstanding_ = 0;
  bool recorded_ = false;
};

}  // namespace patch
