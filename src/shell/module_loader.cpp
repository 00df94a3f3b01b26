/*
 * Finds modules beside the executable and loads one: dlopen resolves every symbol at once and
 * keeps them local, then the module's entry function is called and the caller's fits check must
 * accept its result; any failure logs why and yields nullptr.
 */
#include "shell/module_loader.hpp"

#include "common/game_paths.hpp"
#include "common/log.hpp"

#include <dlfcn.h>

#include <string>

namespace shell {

std::filesystem::path module_path(const char* file) {
  return common::executable_dir() / file;
}

const void* load_module(const std::filesystem::path& file, const char* entry_name, const char* what,
                        const std::function<bool(const void* entry)>& fits) {
  const std::string path = file.string();
  const std::string failed = std::string("cannot load ") + what + ": ";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    common::log_entry(common::LogLevel::error, "launcher", failed + (why ? why : path));
    return nullptr;
  }
  using EntryFunction = const void* (*)();
  const auto entry_function = reinterpret_cast<EntryFunction>(dlsym(handle, entry_name));
  const void* entry = entry_function ? entry_function() : nullptr;
  // A missing symbol, a null table or one that fits rejects all count as another build, and the
  // handle is closed again.
  if (!entry || !fits(entry)) {
    common::log_entry(common::LogLevel::error, "launcher",
                      failed + path + " is not of this launcher's build");
    dlclose(handle);
    return nullptr;
  }
  return entry;
}

}  // namespace shell
