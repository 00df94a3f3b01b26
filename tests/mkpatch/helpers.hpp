// Small fixtures for the mkpatch tests: files from bytes, generated content, the tools' paths and
// folder-tree snapshots (temporary folders and child processes come from tests/testing).
#pragma once

#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mkpatch_test {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

using testing_support::TempDir;

// Writes a file (making its folders) with exactly these bytes.
void put_file(const fs::path& path, const Bytes& data);
void put_file(const fs::path& path, const std::string& text);
Bytes read_bytes(const fs::path& path);

// n pseudo-random bytes from a seed (the same seed gives the same bytes).
Bytes random_bytes(std::size_t n, std::uint32_t seed);
// Text of numbered lines, with a seed-chosen word on each.
std::string text_lines(std::size_t lines, std::uint32_t seed);
// Bytes shaped like a program: records with addresses, repeated code-like patterns, strings.
Bytes program_like(std::size_t n, std::uint32_t seed);
// A "next version" of data: scattered byte changes, a block inserted, a block removed.
Bytes edited(const Bytes& data, std::uint32_t seed);

using testing_support::run;
using testing_support::RunResult;

// Paths of LAUNCHER_BIN_DIR's tools and of the Python archive checker.
std::string mkpatch_bin();
std::string patch_apply_bin();
std::string zipcheck_script();

// Every file and folder below root: "path/" for a folder, "path" -> content for a file.
std::map<std::string, std::string> snapshot(const fs::path& root);
// "" when both snapshots are equal, else a description of the first difference.
std::string tree_difference(const std::map<std::string, std::string>& want,
                            const std::map<std::string, std::string>& got);

// Copies a folder tree.
void copy_tree(const fs::path& from, const fs::path& to);

}  // namespace mkpatch_test
