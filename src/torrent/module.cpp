// liblauncher-torrent.so: the torrent client behind one exported C function (see module.hpp).
#include "torrent/module.hpp"

namespace {

const torrent::ModuleEntry entry{sizeof(torrent::ModuleEntry), LAUNCHER_MODULE_BUILD_ID,
                                 &torrent::create_client};

}  // namespace

extern "C" __attribute__((visibility("default"))) const torrent::ModuleEntry*
launcher_torrent_entry() {
  return &entry;
}
