// The torrent client as a module of its own, liblauncher-torrent.so beside the launcher: the
// launcher loads it when the page starts its first session, so that a start loads neither
// libtorrent nor the TLS libraries it brings. The module exports one C function,
// launcher_torrent_entry, which returns create_client of torrent/client.hpp (the Client it makes
// is used through its virtual functions); both sides are built together from this header, and the
// loader takes the table only when its size and build id are the launcher's own.
//
// The module holds no copy of common or net: its references to them are left undefined and bind
// to the launcher's own (the executable exports them), so the state they keep (the deleteme
// folder, the error categories, the loaded HTTP client...) is the launcher's one copy.
#pragma once

#include "modules/build_id.hpp"
#include "torrent/client.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>

namespace torrent {

struct ModuleEntry {
  std::size_t size;                         // sizeof(ModuleEntry) of the module's build
  char build_id[sizeof modules::build_id];  // modules::build_id of the module's build
  std::shared_ptr<Client> (*create_client)(const std::filesystem::path& root, int flags,
                                           int alert_mask);
};

inline constexpr char module_file[] = "liblauncher-torrent.so";
inline constexpr char module_entry_name[] = "launcher_torrent_entry";

}  // namespace torrent
