// The item hash field of a patch archive's central directory: a ZIP extra field (readers that do
// not know it skip it) holding the SHA-256 of the bytes the item writes, followed, for a diff,
// by the SHA-256 of the installed file the diff expects. mkpatch writes it for signed archives;
// the patcher checks every item that carries it.
//
//   id 0x4853 ("SH") | size 32 or 64 | output SHA-256 | [old file SHA-256]
//
// A signed archive's signature (archive comment, minisign's .minisig text) covers the central
// directory's bytes, so names, kinds, sizes and these hashes are all signed; the trusted comment
// carries "sequence:N".
#pragma once

#include <cstdint>

namespace patch {

inline constexpr std::uint16_t kItemHashField = 0x4853;

}  // namespace patch
