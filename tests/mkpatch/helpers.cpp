/*
 * Builds the inputs the mkpatch tests work on and compares folder trees afterwards. Every
 * generator seeds its own std::mt19937, so a given seed yields the same bytes on every run and
 * tests rebuild inputs rather than store them. program_like and edited make pairs that share long
 * stretches, which is what the diff encoders need to be exercised. snapshot turns a tree into a
 * path-to-content map, and tree_difference compares two such maps and names the first difference.
 */
#include "mkpatch/helpers.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace mkpatch_test {

void put_file(const fs::path& path, const Bytes& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // A failed write only shows after flushing; throwing stops a test that would otherwise go on
  // with a short file.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void put_file(const fs::path& path, const std::string& text) {
  put_file(path, Bytes(text.begin(), text.end()));
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  // Each byte is the low 8 bits of one 32-bit draw.
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::string text_lines(std::size_t lines, std::uint32_t seed) {
  static const char* const words[] = {"alpha",   "bravo", "charlie", "delta", "echo",
                                      "foxtrot", "golf",  "hotel",   "india", "juliett"};
  std::mt19937 rng(seed);
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) {
    out += "line " + std::to_string(i) + ": " + words[rng() % 10] + " " + words[rng() % 10] + "\n";
  }
  return out;
}

Bytes program_like(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(n);
  const Bytes snippets[] = {{0x55, 0x48, 0x89, 0xe5}, {0x48, 0x83, 0xec, 0x20},
                            {0xe8, 0, 0, 0, 0},       {0xc3},
                            {0x0f, 0x1f, 0x44, 0, 0}, {0x48, 0x8b, 0x45, 0xf8}};
  std::uint32_t address = 0x401000;
  // A record can run past n; the resize below trims the output back to exactly n bytes.
  while (out.size() < n) {
    switch (rng() % 4) {
      case 0:  // a call with its target address
        // Target addresses only grow, by 0 to 63 each time, so successive call records hold
        // similar bytes.
        address += rng() % 64;
        out.push_back(0xe8);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
        break;
      case 1: {
        const Bytes& s = snippets[rng() % 6];
        out.insert(out.end(), s.begin(), s.end());
        break;
      }
      case 2: {
        std::string name = "symbol_" + std::to_string(rng() % 500);
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(0);
        break;
      }
      default:
        out.push_back(static_cast<std::uint8_t>(rng()));
    }
  }
  out.resize(n);
  return out;
}

Bytes edited(const Bytes& data, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out = data;
  // The walk starts within the first 512 bytes and steps 512 to 2559 bytes. Adding 1 to 200 can
  // never wrap back to the same value modulo 256, so every visited byte really changes.
  for (std::size_t i = rng() % 512; i < out.size(); i += 512 + rng() % 2048) {
    out[i] = static_cast<std::uint8_t>(out[i] + 1 + rng() % 200);
  }
  // For 10000 bytes: 300 bytes go in at 3333 (10300 bytes), then bytes 6866 to 7865 are removed,
  // leaving 9300.
  if (out.size() > 4096) {
    std::size_t at = out.size() / 3;
    Bytes block = random_bytes(300, seed + 1);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
    std::size_t cut = out.size() * 2 / 3;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(cut),
              out.begin() + static_cast<std::ptrdiff_t>(cut + 1000));
  }
  return out;
}

std::string mkpatch_bin() {
  return std::string(LAUNCHER_BIN_DIR) + "/mkpatch";
}
std::string patch_apply_bin() {
  return std::string(LAUNCHER_BIN_DIR) + "/patch-apply";
}
std::string zipcheck_script() {
  return std::string(LAUNCHER_SOURCE_DIR) + "/tests/mkpatch/zipcheck.py";
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // generic_string uses '/' separators, matching the keys the tests write by hand.
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (it->is_directory()) {
      // Folders get a trailing slash and empty content, so empty folders take part in comparisons,
      // and a file and a folder of the same name never compare equal.
      out[rel + "/"] = "";
    } else {
      Bytes b = read_bytes(it->path());
      out[rel] = std::string(b.begin(), b.end());
    }
  }
  return out;
}

std::string tree_difference(const std::map<std::string, std::string>& want,
                            const std::map<std::string, std::string>& got) {
  // Wanted entries are checked first, so a missing or changed file is reported before an
  // unexpected one.
  for (const auto& [path, content] : want) {
    auto it = got.find(path);
    if (it == got.end()) return "missing: " + path;
    if (it->second != content) {
      return "content differs: " + path + " (" + std::to_string(it->second.size()) +
             " bytes, want " + std::to_string(content.size()) + ")";
    }
  }
  for (const auto& [path, content] : got) {
    if (!want.count(path)) return "unexpected: " + path;
  }
  return {};
}

void copy_tree(const fs::path& from, const fs::path& to) {
  // copy_symlinks copies links as links, not the files they point to.
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace mkpatch_test
