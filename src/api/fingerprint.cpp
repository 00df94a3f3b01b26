/*
 * Gathers machine traits from the filesystem and /proc into a map of 32-bit values keyed by short
 * text tags. fingerprint stats the system folder for its creation time, filesystem id and size,
 * reads the first line of the machine-id file and the first processor block of cpuinfo, and turns
 * each text into a CRC through registry_text_crc. A source that cannot be read or lacks a field
 * just leaves its keys out, so the map may be empty. os_id reports one of these values as decimal
 * text.
 */
#include "api/fingerprint.hpp"

#include "common/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

namespace api {
namespace fs = std::filesystem;

namespace {

// Removes spaces, tabs and line ends at both ends: "  x \n" gives "x", and a blank text gives "".
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The "key : value" pairs of the first processor block of /proc/cpuinfo.
std::map<std::string, std::string> first_cpu_block(const fs::path& cpuinfo) {
  std::map<std::string, std::string> fields;
  std::ifstream in(cpuinfo);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines before the first field are skipped, and the first blank line after one ends the
    // block.
    if (trim(line).empty()) {
      if (!fields.empty()) break;  // end of the first block
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // emplace keeps the first value when a key repeats within the block.
    fields.emplace(trim(std::string_view(line).substr(0, colon)),
                   trim(std::string_view(line).substr(colon + 1)));
  }
  return fields;
}

std::optional<std::string> field(const std::map<std::string, std::string>& fields,
                                 const std::string& key) {
  const auto it = fields.find(key);
  // An empty value counts as absent, just like a missing key.
  if (it == fields.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::string> cpu_identifier(const std::map<std::string, std::string>& fields) {
  const auto vendor = field(fields, "vendor_id");
  const auto family = field(fields, "cpu family");
  const auto model = field(fields, "model");
  const auto stepping = field(fields, "stepping");
  if (!vendor || !family || !model || !stepping) return std::nullopt;
  std::string arch = *vendor;
  if (arch == "GenuineIntel") arch = "Intel64";
  if (arch == "AuthenticAMD") arch = "AMD64";
  // Vendor "GenuineIntel" with family 6, model 158, stepping 10 gives "Intel64 Family 6 Model 158
  // Stepping 10"; other vendors keep their id.
  return arch + " Family " + *family + " Model " + *model + " Stepping " + *stepping;
}

}  // namespace

std::uint32_t registry_text_crc(const std::string& utf8_text) {
  const std::u16string wide = common::utf8_to_utf16(utf8_text);
  std::string bytes;
  // The CRC covers the text as little-endian UTF-16 plus a two-byte terminating NUL: "A" is hashed
  // as the bytes 41 00 00 00.
  bytes.reserve(wide.size() * 2 + 2);
  for (const char16_t unit : wide) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  bytes.append(2, '\0');
  return common::crc32(bytes.data(), bytes.size());
}

std::uint32_t fold_volume_size(std::uint64_t total) noexcept {
  const auto high = static_cast<std::uint32_t>(total >> 32);
  const auto low = static_cast<std::uint32_t>(total);
  // The shift is done in 32 bits, so the top 16 bits of high are lost. A total of 4 GiB (high 1,
  // low 0) gives 0x10000.
  return static_cast<std::uint32_t>(high << 16) ^ low;
}

std::uint64_t to_file_time(std::int64_t seconds, std::uint32_t nanoseconds) noexcept {
  constexpr std::int64_t kEpochDifference = 11644473600;  // 1601-01-01 to 1970-01-01
  // Counts 100-nanosecond ticks from 1601: second 0 of 1970 with 0 ns gives 116444736000000000.
  return static_cast<std::uint64_t>(seconds + kEpochDifference) * 10000000u + nanoseconds / 100;
}

Fingerprint fingerprint(const FingerprintSources& sources) {
  Fingerprint record;

  struct statx stx {};
  // The birth time is used only when the filesystem reports it in stx_mask; otherwise both keys
  // are left out.
  if (::statx(AT_FDCWD, sources.system_dir.c_str(), 0, STATX_BTIME, &stx) == 0 &&
      (stx.stx_mask & STATX_BTIME) != 0) {
    const std::uint64_t time = to_file_time(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
    // The 64-bit tick count is split into its low and high 32-bit halves.
    record["sdt0"] = static_cast<std::uint32_t>(time);
    record["sdt1"] = static_cast<std::uint32_t>(time >> 32);
  }

  struct statfs fs_info {};
  if (::statfs(sources.system_dir.c_str(), &fs_info) == 0) {
    int words[2];
    static_assert(sizeof words == sizeof fs_info.f_fsid);
    // f_fsid is opaque, so it is copied out as two ints and folded by XOR; an id of all zeros is
    // not recorded.
    std::memcpy(words, &fs_info.f_fsid, sizeof words);
    const std::uint32_t serial =
        static_cast<std::uint32_t>(words[0]) ^ static_cast<std::uint32_t>(words[1]);
    if (words[0] != 0 || words[1] != 0) record["svsn"] = serial;
    const std::uint64_t total =
        static_cast<std::uint64_t>(fs_info.f_blocks) * static_cast<std::uint64_t>(fs_info.f_frsize);
    record["svsz"] = fold_volume_size(total);
  }

  {
    std::ifstream in(sources.machine_id);
    std::string line;
    if (in && std::getline(in, line) && !trim(line).empty()) {
      record["guid"] = registry_text_crc(trim(line));
    }
  }

  const auto cpu = first_cpu_block(sources.cpuinfo);
  if (const auto name = field(cpu, "model name")) record["cpns"] = registry_text_crc(*name);
  if (const auto identifier = cpu_identifier(cpu)) record["cpid"] = registry_text_crc(*identifier);
  return record;
}

std::string os_id(const FingerprintSources& sources) {
  const Fingerprint record = fingerprint(sources);
  const auto it = record.find("svsn");
  // Yields "0" when the filesystem id was missing or zero.
  return it == record.end() ? std::string("0") : std::to_string(it->second);
}

}  // namespace api
