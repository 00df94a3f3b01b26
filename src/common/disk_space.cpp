/*
 * Asks statvfs or fstatvfs for the bytes an unprivileged writer may still use on a file system,
 * and turns a shortfall into a thrown disk-full error whose step text carries both sizes in bytes.
 */
#include "common/disk_space.hpp"

#include "common/error.hpp"

#include <sys/statvfs.h>

namespace common {
namespace {

std::uint64_t available(const struct statvfs& st) {
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace

std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return available(st);
}

std::optional<std::uint64_t> free_disk_space_fd(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return std::nullopt;
  return available(st);
}

std::string disk_space_step(std::uint64_t needed, std::uint64_t free) {
  return "disk.space needed=" + std::to_string(needed) + " free=" + std::to_string(free);
}

void require_disk_space(std::uint64_t needed, std::optional<std::uint64_t> free) {
  // An unknown free size passes, and an exact fit passes too: needed=10, free=10 returns,
  // needed=11, free=10 throws value 112 with step "disk.space needed=11 free=10".
  if (!free || needed <= *free) return;
  throw_error(win_error_code(win_disk_full), disk_space_step(needed, *free));
}

}  // namespace common
