// Fixtures for the patcher tests: temporary folders, files, the standard tools that make the
// test data (Python's zipfile through make_archive.py, bsdiff, xz, bzip2) and small helpers
// to find and change fields of a finished archive.
#pragma once

#include "common/text.hpp"
#include "common/utf.hpp"
#include "patch/decoders.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bzlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace patch_test {

namespace fs = std::filesystem;

// The patcher flushes every target it writes before its rename, which costs milliseconds per
// file on a real disk: its tests work in memory when they can.
class TempDir : public testing_support::TempDir {
 public:
  TempDir() : testing_support::TempDir(Place::memory) {}
};

inline void write_file(const fs::path& path, const std::string& data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline patch::Bytes bytes(const std::string& s) {
  return patch::Bytes(s.begin(), s.end());
}
inline std::string text(const patch::Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Runs a program (looked up in PATH) and returns its exit status; -1 when it could not start or
// did not exit normally. Its output goes to the test's own output.
inline int run(const std::vector<std::string>& argv) {
  try {
    const testing_support::RunResult result = testing_support::run(argv);
    std::fputs(result.out.c_str(), stdout);
    std::fputs(result.err.c_str(), stderr);
    return result.exit_code >= 128 ? -1 : result.exit_code;
  } catch (const std::runtime_error&) {
    return -1;
  }
}

// Deterministic bytes that compress somewhat (text-like runs with noise).
inline std::string sample(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>((x >> 24) % 7 == 0 ? (x >> 16) : "patch data "[(i / 3) % 11]);
  }
  return out;
}

// One bzip2 stream of data (libbz2, block size 9).
inline std::string bzip2(const std::string& data) {
  unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 700);
  std::string out(size, '\0');
  const int r = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                         static_cast<unsigned>(data.size()), 9, 0, 0);
  if (r != BZ_OK) std::abort();
  out.resize(size);
  return out;
}

// A raw LZMA2 stream of data made by xz (--format=raw --lzma2=dict=...).
inline std::string xz_raw_lzma2(const TempDir& dir, const std::string& data,
                                const std::string& dict = "64KiB") {
  const fs::path in = dir / "xz.in";
  write_file(in, data);
  const std::string cmd = "xz --format=raw --lzma2=dict=" + dict + " -c '" + in.string() + "' > '" +
                          (dir / "xz.out").string() + "'";
  if (run({"sh", "-c", cmd}) != 0) ADD_FAILURE() << "xz failed";
  return read_file(dir / "xz.out");
}

// A BSDIFF40 patch from old to new made by Debian's bsdiff.
inline std::string make_bsdiff(const TempDir& dir, const std::string& old_data,
                               const std::string& new_data) {
  write_file(dir / "bsdiff.old", old_data);
  write_file(dir / "bsdiff.new", new_data);
  fs::remove(dir / "bsdiff.patch");
  if (run({"bsdiff", (dir / "bsdiff.old").string(), (dir / "bsdiff.new").string(),
           (dir / "bsdiff.patch").string()}) != 0)
    ADD_FAILURE() << "bsdiff failed";
  return read_file(dir / "bsdiff.patch");
}

inline std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// The CRC-32 of data in four little-endian bytes, as diff items carry their checksums.
inline std::string crc(const std::string& data) {
  return le32(common::crc32(data.data(), data.size()));
}

// An lzma2_p item of data: the dictionary byte, then xz's raw LZMA2 stream with the dictionary
// that byte names ((2 | bit 0) << (byte / 2 + 11) bytes: 8 is 64 KiB, 16 is 1 MiB).
inline std::string lzma2_p(const TempDir& dir, const std::string& data,
                           std::uint8_t dict_byte = 8) {
  const std::uint32_t dict = (2u | (dict_byte & 1u)) << (dict_byte / 2 + 11);
  return std::string(1, static_cast<char>(dict_byte)) +
         xz_raw_lzma2(dir, data, std::to_string(dict));
}

// One archive entry for make_archive.py.
struct Entry {
  std::string name;
  std::string data;
  std::string method = "stored";  // stored, deflated, bzip2, lzma
  std::optional<int> method_field;
};

struct ArchiveOptions {
  std::size_t prefix_size = 0;
  std::size_t comment_size = 0;
};

// Builds an archive with Python's zipfile; returns its path.
inline fs::path make_archive(const TempDir& dir, const std::string& file_name,
                             const std::vector<Entry>& entries, ArchiveOptions options = {}) {
  static int counter = 0;
  std::string recipe = "[{\"path\": " + utf::json_string((dir / file_name).string()) +
                       ", \"prefix_size\": " + std::to_string(options.prefix_size) +
                       ", \"comment_size\": " + std::to_string(options.comment_size) +
                       ", \"entries\": [";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const fs::path data = dir / ("entry-" + std::to_string(++counter) + ".bin");
    write_file(data, entries[i].data);
    if (i) recipe += ", ";
    recipe += "{\"name\": " + utf::json_string(entries[i].name) +
              ", \"file\": " + utf::json_string(data.string()) +
              ", \"method\": " + utf::json_string(entries[i].method);
    if (entries[i].method_field)
      recipe += ", \"method_field\": " + std::to_string(*entries[i].method_field);
    recipe += "}";
  }
  recipe += "]}]";
  const fs::path recipe_path = dir / "recipe.json";
  write_file(recipe_path, recipe);
  const int status =
      run({"python3", LAUNCHER_SOURCE_DIR "/tests/patch/make_archive.py", recipe_path.string()});
  if (status != 0) ADD_FAILURE() << "make_archive.py failed";
  for (int i = 0; i < counter; ++i) fs::remove(dir / ("entry-" + std::to_string(i + 1) + ".bin"));
  return dir / file_name;
}

// Field positions inside a finished archive (no prefix, no comment surprises).
struct Layout {
  std::size_t end = 0;               // end record
  std::vector<std::size_t> records;  // central-directory records
  std::vector<std::size_t> locals;   // local headers (from the records' offsets)
};

inline std::uint32_t get32(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8) |
         (static_cast<unsigned char>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}
inline std::uint16_t get16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
inline void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
inline void put16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}

inline Layout layout_of(const std::string& zip) {
  Layout l;
  l.end = zip.rfind(std::string("PK\x05\x06", 4));
  std::size_t p = get32(zip, l.end + 16);
  for (unsigned k = 0; k < get16(zip, l.end + 10); ++k) {
    l.records.push_back(p);
    l.locals.push_back(get32(zip, p + 42));
    p += 46 + get16(zip, p + 28) + get16(zip, p + 30) + get16(zip, p + 32);
  }
  return l;
}

}  // namespace patch_test
