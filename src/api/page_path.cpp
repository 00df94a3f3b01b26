/*
 * Confines page file names to the game root in two stages. resolve_page_path first checks the name
 * lexically through common::resolve_inside, which is all the read use gets. For write and remove
 * it then expands every symbolic link of both the root and the checked folder with resolve_links,
 * and refuses the name with win_bad_pathname unless the real path still lies under the real root.
 * resolve_links walks a deque of pending components and splices each link's target in at the
 * front, so nested links expand in order.
 */
#include "api/page_path.hpp"

#include "common/beneath.hpp"
#include "common/error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace api {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit for one lookup

void push_front_components(std::deque<std::string>& pending, const fs::path& path) {
  std::vector<std::string> parts;
  // relative_path drops the leading "/", so an absolute path adds only its named components.
  for (const auto& part : path.relative_path()) parts.push_back(part.string());
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

bool is_inside(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  // lexically_relative gives an empty path when the two cannot be related; the root itself gives
  // "." and so counts as inside. Example: root /g with /g/a gives "a", inside; /x gives "../x",
  // refused.
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::optional<fs::path> resolve_links(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = path.is_absolute() ? path : fs::current_path(ec) / path;
  if (ec) return std::nullopt;

  std::deque<std::string> pending;
  push_front_components(pending, absolute);
  fs::path out = "/";
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The parent of "/" is "/", so ".." at the top stays at the top.
      out = out.parent_path();
      continue;
    }
    fs::path next = out / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = std::move(next);  // a real entry, or a missing one taken as it is
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    // Some filesystems report a link size of 0, hence the 256-byte fallback; the extra byte lets a
    // full buffer reveal truncation. Example: st_size 5 gives a buffer of 6.
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(next.c_str(), buffer.data(), buffer.size());
    if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    const fs::path target(std::string(buffer.data(), static_cast<std::size_t>(n)));
    // A relative target resolves from the link's own folder, which is still out because out has
    // not advanced past the link.
    if (target.is_absolute()) out = "/";
    push_front_components(pending, target);
  }
  return out;
}

std::optional<fs::path> resolve_page_path(const fs::path& root, const std::string& page_path,
                                          PathUse use, boost::system::error_code& ec) {
  auto path = common::resolve_inside(root, page_path, ec);
  if (!path || use == PathUse::read) return path;

  fs::path checked = path->has_filename() ? *path : path->parent_path();
  // Removal checks only the parent folder, so a final link named by the page may point anywhere.
  // Example: "a/b" under /g checks /g/a.
  if (use == PathUse::remove) checked = checked.parent_path();
  const auto real_root = resolve_links(root);
  const auto real = resolve_links(checked);
  if (!real_root || !real || !is_inside(*real, *real_root)) {
    ec = common::win_error_code(common::win_bad_pathname);
    return std::nullopt;
  }
  return path;
}

std::optional<fs::path> page_relative_path(const std::string& page_path,
                                           boost::system::error_code& ec) {
  // An empty root makes resolve_inside return the page path relative ("a/b") rather than joined to
  // a folder.
  return common::resolve_inside(fs::path(), page_path, ec);
}

}  // namespace api
