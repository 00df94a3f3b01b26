// The binary diff: turns the installed file into its new version with a BSDIFF40 patch (a
// header and three bzip2 streams: control, diff, extra), optionally checking CRC-32 values kept
// in the patch's last 8 bytes.
#pragma once

#include "patch/decoders.hpp"
#include "patch/step.hpp"
#include "patch/target_file.hpp"

#include <filesystem>

namespace patch::bsdiff {

// Check modes: none, the old file's CRC-32, the old and the new file's CRC-32.
enum class Mode { plain = 0, crc_old = 1, crc_both = 2 };

// Applies patch to target (old and new file are the same path, reached beneath the root). The
// patch is held in memory; the old file is read with pread where the patch points and the new
// one is written to a temporary file in chunks as it is made, which replaces the target (by
// rename) only when it is complete and checked, so every failure leaves it as it was. An old
// file of 4 GiB or more, which the format's 32-bit numbers cannot address, fails "old.read".
// Steps: "bsdiff.signature", "old.read", "bsdiff.crc_old", "bsdiff.header" (also for a patch
// shorter than its header or whose streams pass its end), "control.open", "diff.open",
// "extra.open", "bsdiff.ctrl.bz2", "bsdiff.ctrl.diff" (x negative or past the new size),
// "bsdiff.diff.bz2", "bsdiff.ctrl.extra" (y negative or past the new size),
// "bsdiff.extra.bz2", "bsdiff.crc_new", "new.open", "new.write".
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
