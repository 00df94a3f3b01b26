/*
 * Scans a folder tree into a byte-ordered map of relative paths, rejecting any entry the patcher
 * could not recreate. It then turns an old and a new tree into an ordered list of steps and names
 * each step as an archive item. scan_tree feeds make_plan, and item_name maps each resulting Step
 * to an item name; no state is kept between calls. The step order is file deletions, then folder
 * deletions deepest first, then empty new folders, then file writes, so each folder is already
 * empty when its deletion comes.
 */
#include "plan.hpp"

#include "common/utf.hpp"

#include <set>

namespace mkpatch {

namespace fs = std::filesystem;

namespace {

// Everything before the last '/', or empty for a top-level path: "a/b/c" gives "a/b", and "c"
// gives "".
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Checks a single path component; relative only goes into the error message.
void check_name(const std::string& relative, const std::string& name) {
  if (!utf::is_valid_utf8(name)) {
    throw TreeError("name is not valid UTF-8: " + relative);
  }
  if (name.find('\\') != std::string::npos) {
    throw TreeError("name contains a backslash, a folder separator to the patcher: " + relative);
  }
}

}  // namespace

Tree scan_tree(const fs::path& root) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable root a TreeError instead of a
  // filesystem_error.
  if (!fs::is_directory(root, ec)) throw TreeError("not a folder: " + root.string());
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = it->path().lexically_relative(root);
    // generic_string gives "/"-separated keys, so the map's byte order sorts every folder before
    // its contents.
    const std::string relative = rel.generic_string();
    check_name(relative, it->path().filename().string());
    // Only names directly below the root can be read as a drive: "c:data" throws, while "c" (one
    // byte) and "sub/c:data" pass.
    if (it.depth() == 0) {
      const std::string top = it->path().filename().string();
      if (top.size() >= 2 && top[1] == ':' &&
          ((top[0] >= 'A' && top[0] <= 'Z') || (top[0] >= 'a' && top[0] <= 'z'))) {
        throw TreeError("top-level name looks like a drive to the patcher: " + relative);
      }
    }
    // symlink_status describes the link itself rather than its target, so links reach the symlink
    // branch instead of being copied as files or folders.
    const fs::file_status st = it->symlink_status();
    if (fs::is_directory(st)) {
      tree[relative] = {EntryType::folder, 0};
    } else if (fs::is_regular_file(st)) {
      tree[relative] = {EntryType::file, it->file_size()};
    } else if (fs::is_symlink(st)) {
      throw TreeError("symbolic link (not supported by patches): " + relative);
    } else {
      throw TreeError("special file (not supported by patches): " + relative);
    }
  }
  return tree;
}

std::vector<Step> make_plan(const Tree& old_tree, const Tree& new_tree) {
  // A path counts as present only with the same type, so a file that became a folder is deleted as
  // a file and created again as a folder.
  auto has = [](const Tree& tree, const std::string& path, EntryType type) {
    auto it = tree.find(path);
    return it != tree.end() && it->second.type == type;
  };

  std::vector<Step> steps;
  // Deleting files first empties the folders that the next loop removes.
  for (const auto& [path, entry] : old_tree) {
    if (entry.type == EntryType::file && !has(new_tree, path, EntryType::file)) {
      steps.push_back({Action::delete_file, path});
    }
  }
  // Reverse byte order puts every folder after the folders inside it ("a/b" > "a").
  for (auto it = old_tree.rbegin(); it != old_tree.rend(); ++it) {
    if (it->second.type == EntryType::folder && !has(new_tree, it->first, EntryType::folder)) {
      steps.push_back({Action::delete_folder, it->first});
    }
  }
  // Collects every folder that directly holds an entry of the new tree; scan_tree lists folders
  // too, so "a/b/f" marks both "a/b" and "a".
  std::set<std::string> non_empty;
  for (const auto& [path, entry] : new_tree) {
    std::string parent = parent_of(path);
    if (!parent.empty()) non_empty.insert(parent);
  }
  // Only new folders left empty get make_folder; a folder that holds entries is created by the
  // writes beneath it.
  for (const auto& [path, entry] : new_tree) {
    if (entry.type == EntryType::folder && !has(old_tree, path, EntryType::folder) &&
        !non_empty.count(path)) {
      steps.push_back({Action::make_folder, path});
    }
  }
  for (const auto& [path, entry] : new_tree) {
    if (entry.type == EntryType::file) {
      // Every new-tree file is written, changed or not; old_file tells the caller whether a diff
      // against the installed file is possible.
      steps.push_back({Action::write_file, path, has(old_tree, path, EntryType::file), entry.size});
    }
  }
  return steps;
}

// For path "a/b", this gives "a/b.delete", "a/b/.delete", "a/b/" or "a/b.k" for kind "k".
std::string item_name(const Step& step, const std::string& kind) {
  switch (step.action) {
    case Action::delete_file:
      return step.path + ".delete";
    case Action::delete_folder:
      return step.path + "/.delete";
    case Action::make_folder:
      return step.path + "/";
    case Action::write_file:
      return step.path + "." + kind;
  }
  return {};
}

}  // namespace mkpatch
