// The launcher's torrent client (torrent/client.hpp) comes from liblauncher-torrent.so beside the
// executable, loaded when the page starts its first session: a start loads neither libtorrent
// nor the TLS libraries it brings. The page module and the .torrent download need no libtorrent
// and are linked in.
//
// This definition takes the place of the client's own create_client in the executable, so the
// linker leaves libtorrent's part of torrent_core out; the link fails loudly if both were needed.
#include "shell/module_loader.hpp"
#include "torrent/module.hpp"

#include <stdexcept>

namespace torrent {

// Without the module (missing, or of another build) every session start fails as a client that
// cannot be created does: the page's call rejects, and the module's failure is in the log.
std::shared_ptr<Client> create_client(const std::filesystem::path& root, int flags,
                                      int alert_mask) {
  static const ModuleEntry* const entry = shell::load_module<ModuleEntry>(
      shell::module_path(module_file), module_entry_name, modules::build_id, "the torrent client");
  if (!entry) throw std::runtime_error("cannot load the torrent client");
  return entry->create_client(root, flags, alert_mask);
}

}  // namespace torrent
