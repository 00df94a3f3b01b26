// The modules the launcher loads from beside its executable at their first use
// (liblauncher-net.so, liblauncher-torrent.so). Each exports one C function that returns its
// table of functions, which starts with the table's size and the build id (modules/build_id.hpp,
// generated at build time from the headers both sides share) as the module was built.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace shell {

// The path of the module file beside the executable.
std::filesystem::path module_path(const char* file);

// Loads file (RTLD_NOW | RTLD_LOCAL; kept for the life of the process, since its code may run on
// any thread until the end) and returns what its function entry_name returns, when fits accepts
// that. Otherwise logs "cannot load <what>: <why>" as an error, unloads the file and returns
// nullptr. Any thread.
const void* load_module(const std::filesystem::path& file, const char* entry_name, const char* what,
                        const std::function<bool(const void* entry)>& fits);

// load_module for an entry table whose first members are `std::size_t size` and
// `char build_id[N]`: the table is taken when its size is this build's and its build id is
// `build_id` (this build's modules::build_id). A table of another layout differs in size, so its
// id is read only from a table that has one.
template <class Entry>
const Entry* load_module(const std::filesystem::path& file, const char* entry_name,
                         std::string_view build_id, const char* what) {
  return static_cast<const Entry*>(load_module(file, entry_name, what, [build_id](const void* p) {
    const auto* entry = static_cast<const Entry*>(p);
    if (entry->size != sizeof(Entry)) return false;
    const std::string_view id(entry->build_id, sizeof entry->build_id);
    return id.substr(0, id.find('\0')) == build_id;
  }));
}

}  // namespace shell
