// The launcher's transfers (net/http.hpp) are served by liblauncher-net.so beside the executable,
// loaded at the first call that needs it: a start loads neither libcurl nor the libraries it
// brings. The error table and the scheme check (net/url.cpp) need no transfer and are linked in.
//
// These are the executable's only definitions of net's transfer functions: the launcher links
// net_url (the error table and the scheme check), never net's libcurl transfers (src/net's
// CMakeLists.txt), so no link order decides between two. The torrent module's transfers bind to
// these too.
#include "net/module.hpp"
#include "shell/module_loader.hpp"

#include <atomic>
#include <string>

namespace net {
namespace {

std::atomic<const ModuleEntry*> loaded{nullptr};

const ModuleEntry* load() {
  const ModuleEntry* entry = shell::load_module<ModuleEntry>(
      shell::module_path(module_file), module_entry_name, modules::build_id, "the HTTP client");
  if (entry) loaded.store(entry, std::memory_order_release);
  return entry;
}

const ModuleEntry* module() {
  static const ModuleEntry* const entry = load();
  return entry;
}

Result unavailable() {
  Result result;
  result.error = kFailed;
  return result;
}

}  // namespace

void global_init() {
  if (const ModuleEntry* m = module()) m->global_init();
}

Result get(const Request& request, const Sink& sink) {
  const ModuleEntry* m = module();
  return m ? m->get(request, sink) : unavailable();
}

Result get_body(const Request& request, std::string& body) {
  const ModuleEntry* m = module();
  return m ? m->get_body(request, body) : unavailable();
}

// Before the module is loaded no transfer watches the flag; one that starts later reads it.
void Cancel::cancel() {
  flag_.store(true, std::memory_order_release);
  if (const ModuleEntry* m = loaded.load(std::memory_order_acquire)) m->cancel(*this);
}

}  // namespace net
