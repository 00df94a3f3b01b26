// patch::Patcher: one opened patch archive whose items are applied one at a time on request.
//
// An item's name says what it does (after "/" became "\"): "dir\.delete" removes an empty
// folder, "file.delete" deletes a file, "dir\" creates a folder, and "target.kind" writes the
// target from the item's data by its kind: "raw" (copied), "bz2", "lzma2_p" (decompressed),
// "bsdiff", "bsdiff_crc", "bsdiff_crc2" (binary diff against the installed file).
//
// Every target stays inside the game root: an absolute name or a ".." that would leave the
// root fails the item with value 161 before anything is touched, and every name is resolved
// beneath an open descriptor of the root, so a symbolic link leading outside fails with 161
// too (writes, deletes, folders and the old file of a diff alike). Every file an item writes is
// written beside its target under a temporary name and renamed over it once complete.
//
// Not thread-safe: the owner calls it from one thread at a time. Only the stop flag given at
// creation may be set from another thread: a file item being written then ends at its next
// chunk as a failure with ECANCELED (Windows value 995) through its write step ("file.write",
// "new.write"), its target left as it was; every later file item fails the same way while the
// flag stays set.
//
// Signed content (trust/policy.hpp): with a policy that requires signatures, open() refuses an
// archive that is unsigned ("sign.missing"), whose signature is not minisign's "ED" form
// ("sign.format"), signed by no key of the policy ("sign.key"), whose directory, signature or
// trusted comment was altered ("sign.signature"), or whose sequence is missing or older than
// the newest applied with that key ("sign.sequence"); all with value 0 unless said. The
// sequence is recorded once every item of the archive has been applied (process() succeeded for
// each index; at open() for an archive without items): the process() that applies the last one
// fails "sign.sequence" with the system's error value when the record cannot be written, its
// item applied all the same. An archive that fails an item is not recorded, so a release that
// could not be applied never locks out the one before it.
// In a signed archive every file item must carry its hash ("sign.hash"). With or without a
// policy, an item that carries hashes is checked: the installed file a diff reads
// ("sign.old_hash") and the output as it streams; the output is renamed into place only when
// both match ("sign.hash"), the target untouched otherwise. The implementation is PatcherImpl
// (patch/patcher_impl.hpp); users of the interface need only this header.
#pragma once

#include "common/beneath.hpp"
#include "common/file_handle.hpp"
#include "trust/policy.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace patch {

class Patcher {
 public:
  virtual ~Patcher() = default;
  // Opens the archive at path; returns the item count. Failure: boost::system::system_error
  // whose what-text is the step name and whose code is the step's error code.
  virtual int open(const std::filesystem::path& path) = 0;
  // The same for an archive already open for reading (the page's, opened beneath the root).
  virtual int open(common::FileHandle archive) = 0;
  // Applies item index. Throws std::out_of_range("file index") for a bad index, or a
  // boost::system::system_error (step name, code) when the item fails; the patcher stays
  // usable for the next item.
  virtual void process(int index) = 0;
  // The item's stored name; std::out_of_range("file index") for a bad index.
  virtual std::u16string name(int index) = 0;
};

// A patcher for the game root: an absolute path, opened again for each item, or the root
// already open (common::open_root). stop, when given, outlives the patcher.
// policy, when given, is copied.
std::unique_ptr<Patcher> create_patcher(std::filesystem::path root,
                                        const std::atomic<bool>* stop = nullptr,
                                        const trust::Policy* policy = nullptr);
std::unique_ptr<Patcher> create_patcher(common::FileHandle root,
                                        const std::atomic<bool>* stop = nullptr,
                                        const trust::Policy* policy = nullptr);

}  // namespace patch
