#include "patch/patcher_impl.hpp"

#include "common/beneath.hpp"
#include "common/disk_space.hpp"
#include "common/error.hpp"
#include "common/file_handle.hpp"
#include "common/text.hpp"
#include "patch/bsdiff.hpp"
#include "patch/target_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace patch {
namespace {

using boost::system::error_code;

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::unique_ptr<Patcher> create_patcher(std::filesystem::path root, const std::atomic<bool>* stop,
                                        const trust::Policy* policy) {
  auto patcher = std::make_unique<PatcherImpl>(std::move(root), stop);
  if (policy) patcher->set_policy(*policy);
  return patcher;
}

std::unique_ptr<Patcher> create_patcher(common::FileHandle root, const std::atomic<bool>* stop,
                                        const trust::Policy* policy) {
  auto patcher = std::make_unique<PatcherImpl>(std::move(root), stop);
  if (policy) patcher->set_policy(*policy);
  return patcher;
}

PatcherImpl::PatcherImpl(std::filesystem::path root, const std::atomic<bool>* stop)
    : root_(std::move(root)), stop_(stop) {}

PatcherImpl::PatcherImpl(common::FileHandle root, const std::atomic<bool>* stop)
    : root_dir_(std::move(root)), stop_(stop) {}

int PatcherImpl::open(const std::filesystem::path& path) {
  error_code ec = no_error();
  struct stat st {};
  common::FileHandle archive = common::open_regular_file(path, st, ec);
  if (!archive) common::throw_error(ec, "zip.open");
  return open(std::move(archive));
}

int PatcherImpl::open(common::FileHandle archive) {
  error_code ec = no_error();
  applied_.clear();
  outstanding_ = 0;
  recorded_ = false;
  if (Step step = archive_.open(std::move(archive), ec)) common::throw_error(ec, *step);
  if (Step step = check_signature(ec)) {
    archive_ = PatchArchive();
    common::throw_error(ec, *step);
  }
  if (!dry_run_) {
    try {
      check_disk_space();
    } catch (...) {
      archive_ = PatchArchive();
      throw;
    }
  }
  return archive_.item_count();
}

// The items' decoded sizes must fit beside what is on the disk now. That is exact for raw
// items and less than the output for compressed kinds and diffs (their output size is not in
// the directory), and it does not subtract the files the items replace: each target is written
// whole under a temporary name before the old one goes.
void PatcherImpl::check_disk_space() {
  std::uint64_t needed = 0;
  for (int i = 0; i < archive_.item_count(); ++i) {
    const std::u16string name = archive_.item_name(i);
    if (name.empty() || name.back() == u'/' || name.back() == u'\\') continue;  // folders
    if (name.size() >= 7 && name.compare(name.size() - 7, 7, u".delete") == 0) continue;
    needed += archive_.entry_info(i).uncompressed_size;
  }
  if (needed == 0) return;
  if (root_dir_) {
    common::require_disk_space(needed, common::free_disk_space_fd(root_dir_.get()));
  } else {
    common::require_disk_space(needed, common::free_disk_space(root_));
  }
}

Step PatcherImpl::check_signature(error_code& ec) {
  ec = no_error();
  verified_ = false;
  if (!policy_ || !policy_->required) return std::nullopt;  // hashes are still checked per item
  const std::string& comment = archive_.comment();
  if (comment.empty() || comment.rfind("untrusted comment: ", 0) != 0) return "sign.missing";
  const std::optional<trust::Signature> signature = trust::parse_signature(comment);
  if (!signature) return "sign.format";
  const trust::PublicKey* signer = nullptr;
  switch (trust::verify(*signature, archive_.directory_prehash(), policy_->keys, &signer)) {
    case trust::Verdict::unknown_key:
      return "sign.key";
    case trust::Verdict::bad_signature:
      return "sign.signature";
    case trust::Verdict::valid:
      break;
  }
  // A count in the end record that differs from the signed records would hide items.
  if (!archive_.directory_exact()) return "sign.signature";
  const std::optional<std::uint64_t> sequence = trust::comment_sequence(signature->trusted_comment);
  if (!sequence) return "sign.sequence";
  if (*sequence < trust::newest_sequence(policy_->sequence_file, signer->id))
    return "sign.sequence";
  ec = no_error();
  verified_ = true;
  signer_ = signer->id;
  sequence_ = *sequence;
  // Recorded once every item has been applied (process); an archive without items is applied.
  if (record_sequence_) {
    applied_.assign(static_cast<std::size_t>(archive_.item_count()), false);
    outstanding_ = applied_.size();
    if (Step step = record_when_applied(ec)) return step;
  }
  return std::nullopt;
}

Step PatcherImpl::record_when_applied(error_code& ec) {
  if (outstanding_ != 0 || recorded_) return std::nullopt;
  if (!trust::record_sequence(policy_->sequence_file, signer_, sequence_, ec))
    return "sign.sequence";
  recorded_ = true;
  return std::nullopt;
}

std::u16string PatcherImpl::name(int index) {
  return archive_.item_name(index);
}

void PatcherImpl::process(int index) {
  if (index < 0 || index >= archive_.item_count()) throw std::out_of_range("file index");
  error_code ec = no_error();
  if (Step step = apply_item(index, ec)) common::throw_error(ec, *step);
  if (applied_.empty() || applied_[static_cast<std::size_t>(index)]) return;
  applied_[static_cast<std::size_t>(index)] = true;
  --outstanding_;
  if (Step step = record_when_applied(ec)) common::throw_error(ec, *step);
}

Step PatcherImpl::apply_item(int index, error_code& ec) {
  const std::u16string name16 = archive_.item_name(index);
  if (name16.empty()) return "name.empty";
  std::string copy = common::utf16_to_utf8(name16);
  std::replace(copy.begin(), copy.end(), '/', '\\');

  // The root is held open for the item: every name below is resolved beneath it by the kernel.
  const auto first_step = [&]() -> const char* {
    if (ends_with(copy, "\\.delete")) return "dir.delete";
    if (ends_with(copy, ".delete")) return "file.delete";
    return "dir.create";
  };
  common::FileHandle opened;
  if (!root_dir_) {
    opened = common::open_root(root_, ec);
    if (!opened) return first_step();
  }
  const common::FileHandle& root = root_dir_ ? root_dir_ : opened;

  const bool dir_delete = ends_with(copy, "\\.delete");
  if (dry_run_ && (dir_delete || ends_with(copy, ".delete") || ends_with(copy, "\\"))) {
    ec = no_error();
    return std::nullopt;
  }
  if (dir_delete || ends_with(copy, ".delete")) {
    const char* step = first_step();
    const auto rel =
        common::resolve_inside({}, copy.substr(0, copy.size() - (dir_delete ? 8 : 7)), ec);
    if (!rel) return step;
    auto entry = common::open_parent_beneath(root.get(), *rel, ec);
    if (!entry) return step;
    if (::unlinkat(entry->dir.get(), entry->name.c_str(), dir_delete ? AT_REMOVEDIR : 0) != 0) {
      const int err = errno;
      ec = common::system_error_code(err);
      return step;
    }
    return std::nullopt;
  }

  const auto rel = common::resolve_inside({}, copy, ec);
  if (!rel) return "dir.create";
  const bool folder = ends_with(copy, "\\");
  const PatchArchive::ItemHashes& hashes = archive_.item_hashes(index);
  if (!folder && (hashes.malformed || (verified_ && !hashes.present))) {
    ec = no_error();
    return "sign.hash";
  }
  if (!dry_run_)
    if (Step step = common::create_directories_beneath(root.get(), *rel, folder, ec)) return step;
  ec = no_error();
  if (folder) return std::nullopt;

  std::unique_ptr<Source> item;
  if (Step step = archive_.open_item(index, item, ec)) return step;
  const std::size_t dot = copy.rfind('.');
  if (dot == std::string::npos) {
    // The item's data is read all the same: a broken entry fails with its own step first.
    if (Step step = drain(*item, ec)) return step;
    ec = no_error();
    return "patch.ext";
  }
  return write_target(root.get(), index, copy.substr(dot + 1), copy.substr(0, dot), *item, ec);
}

Step PatcherImpl::write_target(int root_fd, int index, const std::string& kind,
                               const std::string& target, Source& item, error_code& ec) {
  enum class Kind { bsdiff, bsdiff_crc, bsdiff_crc2, bz2, lzma2_p, raw };
  static const std::pair<std::string_view, Kind> kinds[] = {
      {"bsdiff", Kind::bsdiff},           {"bsdiff_crc", Kind::bsdiff_crc},
      {"bsdiff_crc2", Kind::bsdiff_crc2}, {"bz2", Kind::bz2},
      {"lzma2_p", Kind::lzma2_p},         {"raw", Kind::raw}};
  const auto* found = std::find_if(std::begin(kinds), std::end(kinds),
                                   [&](const auto& entry) { return entry.first == kind; });
  if (found == std::end(kinds)) {
    if (Step step = drain(item, ec)) return step;
    ec = no_error();
    return "patch.ext";
  }
  const bool diff = found->second == Kind::bsdiff || found->second == Kind::bsdiff_crc ||
                    found->second == Kind::bsdiff_crc2;
  // The target is the name without its kind: check it on its own ("a\...raw" names "a\..").
  // A diff's three streams are read side by side, each from its own reader of the entry that
  // skips to where its stream starts: a stored entry is read in place; a compressed one is
  // decoded once to its end first, so a broken entry fails with its own step before anything
  // else, and again for each stream. Nothing is held for the patch's size.
  bsdiff::ReopenedPatch patch([this, index](std::unique_ptr<Source>& out, error_code& e) {
    return archive_.open_item(index, out, e);
  });
  if (diff) {
    const PatchArchive::EntryInfo entry = archive_.entry_info(index);
    const bool stored = entry.method == 0;
    if (Step step = patch.load(stored, stored ? entry.compressed_size : 0, ec)) return step;
  }
  const auto rel = common::resolve_inside({}, target, ec);
  if (!rel) return diff ? "old.read" : "file.open";
  const PatchArchive::ItemHashes& hashes = archive_.item_hashes(index);
  std::optional<OutputCheck> check;
  if (hashes.present) check.emplace(hashes.output);
  const Target where{root_fd,
                     *rel,
                     stop_,
                     check ? &*check : nullptr,
                     hashes.present && hashes.old ? &*hashes.old : nullptr,
                     dry_run_};

  switch (found->second) {
    case Kind::bsdiff:
      return bsdiff::apply(where, patch, bsdiff::Mode::plain, ec);
    case Kind::bsdiff_crc:
      return bsdiff::apply(where, patch, bsdiff::Mode::crc_old, ec);
    case Kind::bsdiff_crc2:
      return bsdiff::apply(where, patch, bsdiff::Mode::crc_both, ec);
    case Kind::bz2:
      return write_bz2_item(where, item, ec);
    case Kind::lzma2_p:
      return write_lzma2_item(where, item, ec);
    case Kind::raw:
      return write_raw_item(where, item, ec);
  }
  return "patch.ext";
}

}  // namespace patch
