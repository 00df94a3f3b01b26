// The torrent client of liblauncher-torrent.so beside the executable, loaded when the page starts
// its first session: a start loads neither libtorrent nor the TLS libraries it brings. The
// launcher hands it to the torrent page module as its ClientFactory (shell/page_modules.hpp).
#pragma once

#include "torrent/client.hpp"

#include <filesystem>
#include <memory>

namespace shell {

// torrent::create_client of the module, loaded at the first call (any thread). Without the module
// (missing, or of another build) it throws as a client that cannot be created does: the page's
// call rejects, and the module's failure is in the log.
std::shared_ptr<torrent::Client> create_loaded_torrent_client(const std::filesystem::path& root,
                                                              int flags, int alert_mask);

}  // namespace shell
