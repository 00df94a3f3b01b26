// What a torrent must pass before libtorrent gets it: web seeds of http or https only, and
// room for its files on the game root's file system.
#pragma once

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cstdint>
#include <filesystem>

namespace torrent {

// Drops every web seed whose URL is not http or https: the .torrent's url-list and httpseeds,
// and those of the params themselves (a magnet link's ws=, resume data).
void keep_http_web_seeds(libtorrent::add_torrent_params& params);

// The bytes the torrent's files still need in save_path: each file's size less what the file
// there already holds (its current size, at most the wanted one). Pad files take no room.
// Files the page later skips by priority still count.
std::uint64_t bytes_to_write(const libtorrent::torrent_info& info,
                             const std::filesystem::path& save_path);

// Throws "disk.space needed=N free=M" (common/disk_space.hpp) when bytes_to_write does not fit
// in the free space of save_path's file system.
void require_room(const libtorrent::torrent_info& info, const std::filesystem::path& save_path);

}  // namespace torrent
