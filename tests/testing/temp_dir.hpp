// A temporary folder for one test, removed with everything in it afterwards; and whole-file
// reads and writes for the tests that fill one.
#pragma once

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace testing_support {

class TempDir {
 public:
  // Where the folder goes. `memory` is /dev/shm when it is a roomy tmpfs (else the system's
  // temporary folder): for suites whose code flushes every file it writes, which costs
  // milliseconds per file on a real disk.
  enum class Place { system, memory };

  explicit TempDir(Place place = Place::system) : TempDir(base(place)) {}
  // A folder inside `parent` (which exists).
  explicit TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "launcher-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  static std::filesystem::path base(Place place) {
    struct statvfs st {};
    if (place == Place::memory && ::access("/dev/shm", W_OK) == 0 &&
        ::statvfs("/dev/shm", &st) == 0 &&
        static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize >= (1ull << 30))
      return "/dev/shm";
    return std::filesystem::temp_directory_path();
  }

  std::filesystem::path path_;
};

// Writes text to path (making its folders), replacing what was there.
inline void write_text(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The whole content of path; "" when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary files of atomic writes in dir: the hidden names ending in ".tmp" that a writer
// gives a file until it is complete (".~<pid>-<tag>-<n>.tmp"; earlier versions wrote
// ".<name>.<pid>-<n>-<rand>.tmp"). Empty when dir cannot be read.
inline std::vector<std::filesystem::path> write_temporaries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.front() == '.' && name.ends_with(".tmp")) out.push_back(it->path());
  }
  return out;
}

}  // namespace testing_support
