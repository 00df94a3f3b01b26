/*
 * Checks a torrent before it is added. Web seed lists are filtered to http and https URLs with the
 * scheme lower-cased, and the bytes still missing on disk are checked against free space.
 */
#include "torrent/admission.hpp"

#include "common/ascii.hpp"
#include "common/disk_space.hpp"
#include "net/http.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

namespace lt = libtorrent;

namespace torrent {

namespace {

// The scheme in lower case ("HTTPS://" is "https://"): libtorrent knows the lower-case names only
// and would drop the mirror as of an unknown protocol.
bool lower_scheme(std::string& url) {
  // Lower-cases everything before the first colon and returns false when it was already lower
  // case, so the caller rewrites the torrent's seed list only when something changed.
  const std::size_t colon = url.find(':');
  const std::string lower = common::ascii_lower(std::string_view(url).substr(0, colon));
  if (url.compare(0, colon, lower) == 0) return false;
  url.replace(0, colon, lower);
  return true;
}

}  // namespace

void keep_http_web_seeds(lt::add_torrent_params& params) {
  if (params.ti) {
    std::vector<lt::web_seed_entry> seeds = params.ti->web_seeds();
    const auto end = std::remove_if(seeds.begin(), seeds.end(), [](const lt::web_seed_entry& e) {
      return !net::is_http_url(e.url);
    });
    // The flag starts true when any seed was dropped. lower_scheme sits left of the || so it still
    // runs on every seed after a change is seen.
    bool changed = end != seeds.end();
    seeds.erase(end, seeds.end());
    for (lt::web_seed_entry& seed : seeds) changed = lower_scheme(seed.url) || changed;
    if (changed) params.ti->set_web_seeds(std::move(seeds));
  }
  // These lists belong to the params and are edited in place, so no change tracking is needed.
  for (auto* list : {&params.url_seeds, &params.http_seeds}) {
    std::vector<std::string>& urls = *list;
    urls.erase(std::remove_if(urls.begin(), urls.end(),
                              [](const std::string& url) { return !net::is_http_url(url); }),
               urls.end());
    for (std::string& url : urls) lower_scheme(url);
  }
}

std::uint64_t bytes_to_write(const lt::torrent_info& info, const std::filesystem::path& save_path) {
  const lt::file_storage& files = info.files();
  std::uint64_t needed = 0;
  for (lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i)) continue;
    const auto size = static_cast<std::uint64_t>(files.file_size(i));
    std::uint64_t held = 0;
    struct stat st {};
    const std::filesystem::path path = save_path / files.file_path(i);
    // Example: a 100-byte file already 30 bytes long needs 70; one of 150 bytes counts as held 100
    // and needs 0; a missing or non-regular file needs all 100.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      held = std::min(size, static_cast<std::uint64_t>(st.st_size));
    needed += size - held;
  }
  return needed;
}

void require_room(const lt::torrent_info& info, const std::filesystem::path& save_path) {
  const std::uint64_t needed = bytes_to_write(info, save_path);
  // A torrent whose files are all present queries no free space, so a full disk does not refuse
  // it.
  if (needed == 0) return;
  common::require_disk_space(needed, common::free_disk_space(save_path));
}

}  // namespace torrent
