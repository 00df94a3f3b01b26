// The machine identity the page reads: "fingerprint" and "os_id".
//
// Seven keys, each an unsigned 32-bit number, each left out when its source is missing:
//   "guid"  CRC-32 of the machine id (/etc/machine-id)
//   "cpns"  CRC-32 of the CPU's model name (/proc/cpuinfo "model name")
//   "cpid"  CRC-32 of the CPU identifier "<arch> Family <f> Model <m> Stepping <s>" built from
//           /proc/cpuinfo ("Intel64" for GenuineIntel, "AMD64" for AuthenticAMD, otherwise the
//           vendor id as it stands)
//   "sdt0", "sdt1"  low and high 32 bits of the birth time of the system folder (/usr) as a
//           Windows file time (100 ns units since 1601-01-01 UTC)
//   "svsn"  the filesystem id of the volume holding the system folder, folded to 32 bits
//           (statfs f_fsid: first word XOR second word)
//   "svsz"  total bytes of that volume folded to 32 bits: ((high 32 bits << 16) XOR low 32
//           bits) mod 2^32
// The texts are hashed as the registry returns them: UTF-16LE with the terminating zero unit.
//
// Thread-safe; reads only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace api {

// Where the identity comes from; tests point these at files of their own.
struct FingerprintSources {
  std::filesystem::path machine_id = "/etc/machine-id";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path system_dir = "/usr";
};

using Fingerprint = std::map<std::string, std::uint32_t>;  // keys in ascending byte order

Fingerprint fingerprint(const FingerprintSources& sources = {});

// "svsn" of the fingerprint in unsigned decimal, "0" when it is absent.
std::string os_id(const FingerprintSources& sources = {});

// CRC-32 of text as UTF-16LE including one terminating zero unit.
std::uint32_t registry_text_crc(const std::string& utf8_text);

// total folded as "svsz" is.
std::uint32_t fold_volume_size(std::uint64_t total) noexcept;

// Seconds and nanoseconds since 1970 as a Windows file time.
std::uint64_t to_file_time(std::int64_t seconds, std::uint32_t nanoseconds) noexcept;

}  // namespace api
