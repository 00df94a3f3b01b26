// The modules the launcher loads from beside its executable at their first use
// (liblauncher-net.so, liblauncher-torrent.so). Each exports one C function that returns its
// table of functions, which starts with the table's size and version as the module was built.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

namespace shell {

// The path of the module file beside the executable.
std::filesystem::path module_path(const char* file);

// Loads file (RTLD_NOW | RTLD_LOCAL; kept for the life of the process, since its code may run on
// any thread until the end) and returns what its function entry_name returns, when fits accepts
// that. Otherwise logs "cannot load <what>: <why>" as an error, unloads the file and returns
// nullptr. Any thread.
const void* load_module(const std::filesystem::path& file, const char* entry_name,
                        const char* what, const std::function<bool(const void* entry)>& fits);

// load_module for an entry table whose first members are `std::size_t size` and `int version`:
// the table is taken when both are this build's.
template <class Entry>
const Entry* load_module(const std::filesystem::path& file, const char* entry_name, int version,
                         const char* what) {
  return static_cast<const Entry*>(load_module(file, entry_name, what, [version](const void* p) {
    const auto* entry = static_cast<const Entry*>(p);
    return entry->size == sizeof(Entry) && entry->version == version;
  }));
}

}  // namespace shell
