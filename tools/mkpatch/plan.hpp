// What a patch must do to turn one folder tree into another, in an order that applies cleanly.
//
// Paths are relative, "/"-separated UTF-8 texts. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace mkpatch {

// Raised for a tree the patch format cannot describe (see scan_tree).
class TreeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class EntryType { file, folder };

struct TreeEntry {
  EntryType type;
  std::uint64_t size = 0;  // files only
};

// Every file and folder below a root, keyed by relative path; std::map keeps byte order.
using Tree = std::map<std::string, TreeEntry>;

// Reads the tree below root without following symbolic links. Throws TreeError when root is
// not a folder, or for an entry the patcher could not recreate: a symbolic link or special
// file, a name that is not valid UTF-8, contains "\" (a separator to the patcher) or, at the
// top, looks like a drive ("C:..."). std::filesystem errors pass through.
Tree scan_tree(const std::filesystem::path& root);

enum class Action {
  delete_file,    // "<path>.delete"
  delete_folder,  // "<path>/.delete": the folder is empty by then
  make_folder,    // "<path>/"
  write_file,     // "<path>.<kind>": new or changed file (changed only if its content differs)
};

struct Step {
  Action action;
  std::string path;
  bool old_file = false;   // write_file: the old tree has a file here (a diff is possible)
  std::uint64_t size = 0;  // write_file: the new file's size
};

// The steps that turn old_tree into new_tree: first the files to delete (byte order), then the
// folders to delete (children before their parents), then the new folders that end up empty
// (folders with content are made by their files), then every new file and every file present
// in both trees (the caller drops those whose content is equal). A file replaced by a folder
// or a folder by a file is a delete followed by a creation.
std::vector<Step> make_plan(const Tree& old_tree, const Tree& new_tree);

// The item name of a step; kind is used by write_file only.
std::string item_name(const Step& step, const std::string& kind = {});

}  // namespace mkpatch
