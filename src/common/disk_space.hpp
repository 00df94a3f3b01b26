// Free space on the game root's file system, checked before a download or a patch writes.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace common {

// The bytes an unprivileged writer may still use on the file system holding `path` (or the
// open descriptor `fd`): statvfs's f_bavail * f_frsize. std::nullopt when it cannot be asked.
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& path);
std::optional<std::uint64_t> free_disk_space_fd(int fd);

// The step of a refusal: "disk.space needed=N free=M" (bytes), with the system value 112
// (the disk is full).
std::string disk_space_step(std::uint64_t needed, std::uint64_t free);

// Throws the refusal when `needed` bytes do not fit in `free`; a free size that could not be
// asked (std::nullopt) lets the writer go on and fail where it fails.
void require_disk_space(std::uint64_t needed, std::optional<std::uint64_t> free);

}  // namespace common
