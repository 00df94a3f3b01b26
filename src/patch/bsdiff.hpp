// The binary diff: turns the installed file into its new version with a BSDIFF40 patch (a
// header and three bzip2 streams: control, diff, extra), optionally checking CRC-32 values kept
// in the patch's last 8 bytes.
#pragma once

#include "patch/bytes.hpp"
#include "patch/source.hpp"
#include "patch/step.hpp"
#include "patch/target_file.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace patch::bsdiff {

// Check modes: none, the old file's CRC-32, the old and the new file's CRC-32.
enum class Mode { plain = 0, crc_old = 1, crc_both = 2 };

// The patch of a diff item, read where it is needed instead of held whole: its size, its first
// and last bytes, and any range of it as a source read in chunks as the decoders ask for them.
class PatchData {
 public:
  virtual ~PatchData() = default;
  virtual std::uint64_t size() const = 0;
  // The first min(32, size()) and the last min(8, size()) bytes.
  virtual const std::uint8_t* head() const = 0;
  virtual const std::uint8_t* tail() const = 0;
  // count bytes from position on (both inside the patch); the source's failing step otherwise.
  virtual Step open(std::uint64_t position, std::uint64_t count, std::unique_ptr<Source>& out,
                    boost::system::error_code& ec) = 0;
};

// A patch in a buffer the caller keeps alive.
class PatchInMemory final : public PatchData {
 public:
  explicit PatchInMemory(const Bytes& patch) : patch_(patch) {}
  std::uint64_t size() const override { return patch_.size(); }
  const std::uint8_t* head() const override { return patch_.data(); }
  const std::uint8_t* tail() const override {
    return patch_.data() + (patch_.size() < 8 ? 0 : patch_.size() - 8);
  }
  Step open(std::uint64_t position, std::uint64_t count, std::unique_ptr<Source>& out,
            boost::system::error_code& ec) override;

 private:
  const Bytes& patch_;
};

// A patch behind a source that can be opened again and again from its start (an archive entry):
// each range is a fresh source that skips to it, so nothing is held but the decoders' buffers.
class ReopenedPatch final : public PatchData {
 public:
  // Fresh source of the whole patch; the source's failing step otherwise.
  using Opener = std::function<Step(std::unique_ptr<Source>&, boost::system::error_code&)>;
  explicit ReopenedPatch(Opener opener) : opener_(std::move(opener)) {}

  // Learns the size and the first and last bytes. With size_known the patch has exactly size
  // bytes and only those bytes are read (a source whose skip is cheap: stored bytes); otherwise
  // the whole patch is read once to its end, so a broken source fails here, before anything
  // else is done, as it would for a patch read whole. The source's own steps.
  Step load(bool size_known, std::uint64_t size, boost::system::error_code& ec);

  std::uint64_t size() const override { return size_; }
  const std::uint8_t* head() const override { return head_.data(); }
  const std::uint8_t* tail() const override { return tail_.data(); }
  Step open(std::uint64_t position, std::uint64_t count, std::unique_ptr<Source>& out,
            boost::system::error_code& ec) override;

 private:
  Opener opener_;
  std::uint64_t size_ = 0;
  std::array<std::uint8_t, 32> head_{};
  std::array<std::uint8_t, 8> tail_{};
};

// Applies patch to target (old and new file are the same path, reached beneath the root). The
// patch is read in chunks as it is decoded (a failing read of it ends the item with the
// source's own step); the old file is read with pread where the patch points and the new one is
// written to a temporary file in chunks as it is made, which replaces the target (by rename)
// only when it is complete and checked, so every failure leaves it as it was. An old file of
// 4 GiB or more, which the format's 32-bit numbers cannot address, fails "old.read".
// Steps: "bsdiff.signature", "old.read", "bsdiff.crc_old", "bsdiff.header" (also for a patch
// shorter than its header or whose streams pass its end), "control.open", "diff.open",
// "extra.open", "bsdiff.ctrl.bz2", "bsdiff.ctrl.diff" (x negative or past the new size),
// "bsdiff.diff.bz2", "bsdiff.ctrl.extra" (y negative or past the new size),
// "bsdiff.extra.bz2", "bsdiff.crc_new", "new.open", "new.write". With target.old_hash the
// installed file's SHA-256 is taken as the diff reads it (the bytes it passes over read for the
// hash alone) and checked after the CRC-32 pass, else once the new content is made; a mismatch
// fails "sign.old_hash" (value 0) before the new content replaces the target, and also when
// another step failed after it (except a stop).
Step apply(const Target& target, PatchData& patch, Mode mode, boost::system::error_code& ec);
Step apply(const Target& target, const Bytes& patch, Mode mode, boost::system::error_code& ec);
Step apply(const std::filesystem::path& target, const Bytes& patch, Mode mode,
           boost::system::error_code& ec);

// Computes the new content from old and patch without touching any file (the steps above
// from "bsdiff.crc_old" to "bsdiff.crc_new"), the new content held whole.
Step apply_in_memory(const Bytes& old, const Bytes& patch, Mode mode, Bytes& result,
                     boost::system::error_code& ec);

// A number of the format: the low 4 bytes as a signed 32-bit value, negated when bit 7 of
// byte 7 is set; bytes 4-6 and the rest of byte 7 are ignored.
std::int32_t read_number(const std::uint8_t* p);

}  // namespace patch::bsdiff
