// The binary diff: turns the installed file into its new version with a BSDIFF40 patch (a
// header and three bzip2 streams: control, diff, extra), optionally checking CRC-32 values kept
// in the patch's last 8 bytes.
#pragma once

#include "patch/decoders.hpp"
#include "patch/step.hpp"

#include <filesystem>

namespace patch::bsdiff {

// Check modes: none, the old file's CRC-32, the old and the new file's CRC-32.
enum class Mode { plain = 0, crc_old = 1, crc_both = 2 };

// Applies patch to target (old and new file are the same path). The old file, the patch and
// the new file are held in memory; the target is replaced (by rename of a temporary file)
// only when the new content is complete and checked, so every failure leaves it as it was.
// Steps: "bsdiff.signature", "old.read", "bsdiff.crc_old", "bsdiff.header" (also for a patch
// shorter than its header or whose streams pass its end), "control.open", "diff.open",
// "extra.open", "bsdiff.ctrl.bz2", "bsdiff.ctrl.diff" (x negative or past the new size),
// "bsdiff.diff.bz2", "bsdiff.ctrl.extra" (y negative or past the new size),
// "bsdiff.extra.bz2", "bsdiff.crc_new", "new.open", "new.write".
Step apply(const std::filesystem::path& target, const Bytes& patch, Mode mode,
           boost::system::error_code& ec);

// Computes the new content from old and patch without touching any file (the steps above
// from "bsdiff.crc_old" to "bsdiff.crc_new"). apply() is read + this + write.
Step apply_in_memory(const Bytes& old, const Bytes& patch, Mode mode, Bytes& result,
                     boost::system::error_code& ec);

// A number of the format: the low 4 bytes as a signed 32-bit value, negated when bit 7 of
// byte 7 is set; bytes 4-6 and the rest of byte 7 are ignored.
std::int32_t read_number(const std::uint8_t* p);

}  // namespace patch::bsdiff
