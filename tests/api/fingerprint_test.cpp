// The machine identity from its Linux sources: keys present exactly when their source is.
#include "api/fingerprint.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_text;

// Two processors with different vendors. Only the first processor's fields are used.
constexpr char kIntelCpuinfo[] =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "cpu family\t: 6\n"
    "model\t\t: 158\n"
    "model name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\n"
    "stepping\t: 10\n"
    "\n"
    "processor\t: 1\n"
    "vendor_id\t: AuthenticAMD\n"
    "model name\t: something else\n";

class FingerprintTest : public ::testing::Test {
 protected:
  api::FingerprintSources sources() const {
    // The machine id file, the cpuinfo file, and the temp folder itself as the system folder,
    // which exists, so its size key is present.
    return {dir / "machine-id", dir / "cpuinfo", dir.path()};
  }
  TempDir dir;
};

TEST_F(FingerprintTest, HashesTheTextsAsUtf16WithTheTerminator) {
  write_text(dir / "machine-id", "0123456789abcdef0123456789abcdef\n");
  write_text(dir / "cpuinfo", kIntelCpuinfo);
  const auto record = api::fingerprint(sources());
  // Values computed independently: zlib.crc32(text.encode('utf-16-le') + b'\0\0').
  EXPECT_EQ(record.at("guid"), 3065889306u);
  EXPECT_EQ(record.at("cpns"), 2513187472u);  // the first processor only
  EXPECT_EQ(record.at("cpid"), 2069940770u);  // "Intel64 Family 6 Model 158 Stepping 10"
  // The temp folder exists, so the key taken from its filesystem is present.
  EXPECT_EQ(record.count("svsz"), 1u);
}

TEST_F(FingerprintTest, KeysOfMissingSourcesAreAbsent) {
  struct Case {
    const char* name;
    // A machine id of only "\n" is also treated as missing.
    std::string machine_id;  // "" = no file
    std::string cpuinfo;     // "" = no file
    std::set<std::string> absent;
  } cases[] = {
      {"no machine id", "", kIntelCpuinfo, {"guid"}},
      {"empty machine id", "\n", kIntelCpuinfo, {"guid"}},
      {"no cpuinfo", "abc\n", "", {"cpns", "cpid"}},
      {"no model name",
       "abc\n",
       "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 23\nmodel\t\t: 113\nstepping\t: "
       "0\n",
       {"cpns"}},
      {"no stepping", "abc\n", "processor\t: 0\nvendor_id\t: X\nmodel name\t: Y\n", {"cpid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sources are removed so that each case starts with neither file present.
    fs::remove(dir / "machine-id");
    fs::remove(dir / "cpuinfo");
    if (!c.machine_id.empty()) write_text(dir / "machine-id", c.machine_id);
    if (!c.cpuinfo.empty()) write_text(dir / "cpuinfo", c.cpuinfo);
    const auto record = api::fingerprint(sources());
    for (const char* key : {"guid", "cpns", "cpid"}) {
      EXPECT_EQ(record.count(key), c.absent.count(key) ? 0u : 1u) << key;
    }
  }
  // A first processor with no "processor" line and no model name still yields "cpid".
  write_text(dir / "cpuinfo",
             "vendor_id\t: AuthenticAMD\ncpu family\t: 23\nmodel\t\t: 113\nstepping\t: 0\n");
  EXPECT_EQ(api::fingerprint(sources()).at("cpid"), 2337735711u);  // "AMD64 Family 23 ..."
}

TEST_F(FingerprintTest, MissingSystemFolderLeavesOutItsKeys) {
  api::FingerprintSources s = sources();
  // A folder that does not exist removes its four keys, and os_id falls back to "0".
  s.system_dir = dir / "missing";
  const auto record = api::fingerprint(s);
  for (const char* key : {"sdt0", "sdt1", "svsn", "svsz"}) EXPECT_EQ(record.count(key), 0u) << key;
  EXPECT_EQ(api::os_id(s), "0");
}

TEST(Fingerprint, OsIdIsTheDecimalVolumeSerial) {
  const auto record = api::fingerprint();
  EXPECT_EQ(record.count("svsz"), 1u);  // statfs of /usr always answers
  // The two time keys are present or absent together.
  EXPECT_EQ(record.count("sdt0"), record.count("sdt1"));
  const auto serial = record.find("svsn");
  // os_id is the "svsn" value in decimal, or "0" when the key is absent.
  EXPECT_EQ(api::os_id(), serial == record.end() ? "0" : std::to_string(serial->second));
}

TEST(Fingerprint, NumberForms) {
  struct Fold {
    std::uint64_t total;
    std::uint32_t folded;
  } folds[] = {
      {0, 0},
      {0xFFFFFFFFu, 0xFFFFFFFFu},
      {0x1'0000'0000ull, 0x10000u},
      {0xABCD'1234'0000'0001ull, 0x1234'0001u},  // (0xABCD1234 << 16) mod 2^32 XOR 1
  };
  for (const auto& f : folds) EXPECT_EQ(api::fold_volume_size(f.total), f.folded) << f.total;
  // Zero seconds and zero nanoseconds map to this fixed offset.
  EXPECT_EQ(api::to_file_time(0, 0), 116444736000000000ull);
  // Counts 100 ns ticks. 1700000000 s gives 17000000000000000 ticks, and adding the offset gives
  // 133444736000000000. 123456789 ns / 100 is 1234567 after truncation, giving the total shown.
  EXPECT_EQ(api::to_file_time(1700000000, 123456789), 133444736001234567ull);
}

}  // namespace
