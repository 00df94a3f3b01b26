/*
 * Creates torrent clients through the entry point of a separately loaded module, which is loaded
 * on the first call only.
 */
#include "shell/torrent_module.hpp"

#include "shell/module_loader.hpp"
#include "torrent/module.hpp"

#include <stdexcept>

namespace shell {

std::shared_ptr<torrent::Client> create_loaded_torrent_client(const std::filesystem::path& root,
                                                              int flags, int alert_mask) {
  // A function-local static is loaded once, even with several threads calling; a failed load stays
  // null, so every later call throws without retrying.
  static const torrent::ModuleEntry* const entry = load_module<torrent::ModuleEntry>(
      module_path(torrent::module_file), torrent::module_entry_name, modules::build_id,
      "the torrent client");
  if (!entry) throw std::runtime_error("cannot load the torrent client");
  return entry->create_client(root, flags, alert_mask);
}

}  // namespace shell
