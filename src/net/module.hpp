// The HTTP client as a module of its own, liblauncher-net.so beside the launcher: the launcher
// loads it at its first transfer, so that a start loads neither libcurl nor the libraries libcurl
// needs. The module exports one C function, launcher_net_entry, which returns the transfer
// functions of net/http.hpp; both sides are built together from this header, and the loader takes
// the table only when its size and build id are the launcher's own.
#pragma once

#include "modules/build_id.hpp"
#include "net/http.hpp"

#include <cstddef>
#include <string>

namespace net {

struct ModuleEntry {
  std::size_t size;                         // sizeof(ModuleEntry) of the module's build
  char build_id[sizeof modules::build_id];  // modules::build_id of the module's build
  void (*global_init)();
  Result (*get)(const Request& request, const Sink& sink);
  Result (*get_body)(const Request& request, std::string& body);
  // Cancel::cancel of the module: sets the flag and wakes the module's transfers that watch it.
  void (*cancel)(Cancel& cancel);
};

inline constexpr char module_file[] = "liblauncher-net.so";
inline constexpr char module_entry_name[] = "launcher_net_entry";

}  // namespace net
