// liblauncher-net.so: net's transfers behind one exported C function (see module.hpp).
#include "net/module.hpp"

namespace {

void cancel(net::Cancel& c) {
  c.cancel();
}

const net::ModuleEntry entry{sizeof(net::ModuleEntry), LAUNCHER_MODULE_BUILD_ID,
                             &net::global_init,        &net::get,
                             &net::get_body,           &cancel};

}  // namespace

extern "C" __attribute__((visibility("default"))) const net::ModuleEntry* launcher_net_entry() {
  return &entry;
}
