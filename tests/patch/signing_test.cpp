// Signed patch archives: keys made by the real minisign tool, archives signed by mkpatch and
// checked by `minisign -V`, and every kind of tampering refused before anything is written.

#include "support.hpp"

#include "patch/patcher_impl.hpp"
#include "trust/policy.hpp"
#include "testing/child.hpp"

#include <boost/system/system_error.hpp>

#include <functional>
#include <map>

namespace patch_test {
namespace {

const std::string kMkpatch = LAUNCHER_BIN_DIR "/mkpatch";
const std::string kPatchApply = LAUNCHER_BIN_DIR "/patch-apply";

testing_support::RunResult must_run(const std::vector<std::string>& argv) {
  testing_support::RunResult r = testing_support::run(argv);
  EXPECT_EQ(r.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
  return r;
}

// A key pair made by `minisign -G -W` (no password) in dir: name.key and name.pub.
trust::PublicKey minisign_key(const fs::path& dir, const std::string& name) {
  must_run({"minisign", "-G", "-W", "-p", (dir / (name + ".pub")).string(), "-s",
            (dir / (name + ".key")).string()});
  const auto key = trust::parse_public_key(read_file(dir / (name + ".pub")));
  EXPECT_TRUE(key.has_value());
  return key.value_or(trust::PublicKey{});
}

// Every file and folder below root with its content ("/" for folders).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    out[rel] = entry.is_directory() ? "/" : read_file(entry.path());
  }
  return out;
}

// The parts of a finished archive the tampering cases change.
struct ZipMap {
  std::size_t end = 0;        // the end record
  std::size_t directory = 0;  // the central directory
  std::size_t comment = 0;    // the archive comment
  struct Entry {
    std::size_t record, name, extra, data;  // offsets in the file
    std::size_t name_length, extra_length;
  };
  std::map<std::string, Entry> entries;
};

std::uint32_t le(const std::string& z, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(z[at + i]);
  return v;
}

ZipMap map_zip(const std::string& z) {
  ZipMap m;
  m.end = z.rfind(std::string("PK\x05\x06", 4));
  m.directory = le(z, m.end + 16, 4);
  m.comment = m.end + 22;
  std::size_t p = m.directory;
  for (std::uint32_t k = 0, n = le(z, m.end + 10, 2); k < n; ++k) {
    ZipMap::Entry e{};
    e.record = p;
    e.name_length = le(z, p + 28, 2);
    e.extra_length = le(z, p + 30, 2);
    e.name = p + 46;
    e.extra = e.name + e.name_length;
    const std::size_t local = le(z, p + 42, 4);
    e.data = local + 30 + le(z, local + 26, 2) + le(z, local + 28, 2);
    m.entries[z.substr(e.name, e.name_length)] = e;
    p = e.extra + e.extra_length + le(z, p + 32, 2);
  }
  return m;
}

// The central directory and the archive comment (the .minisig text).
std::pair<std::string, std::string> signed_parts(const std::string& z) {
  const ZipMap m = map_zip(z);
  return {z.substr(m.directory, le(z, m.end + 12, 4)), z.substr(m.comment, le(z, m.end + 20, 2))};
}

// Old and new game trees whose patch holds every item kind mkpatch writes: a diff, a whole new
// file, a raw file, a deletion and a new folder; and two minisign keys.
class Signed : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i * 7919 % 10007) + "\n";
    write_file(dir / "old/game.bin", big);
    write_file(dir / "old/gone.txt", "to be deleted");
    write_file(dir / "old/same.txt", "unchanged");
    std::string changed = big;
    changed.replace(5000, 10, "CHANGED!!!");
    write_file(dir / "new/game.bin", changed);
    write_file(dir / "new/same.txt", "unchanged");
    write_file(dir / "new/data/text.txt", std::string(3000, 'z'));  // compresses: lzma2_p
    write_file(dir / "new/c.raw", "xq");                            // does not: raw
    fs::create_directories(dir / "new/empty");
    key = minisign_key(dir.path(), "vendor");
    other = minisign_key(dir.path(), "other");
    fs::copy(dir / "old", dir / "root", fs::copy_options::recursive);
  }

  // mkpatch old new, signed with `key_name` (none: unsigned) at sequence.
  std::string make(const std::string& key_name, std::uint64_t sequence, const std::string& out) {
    std::vector<std::string> argv = {kMkpatch,
                                     (dir / "old").string(),
                                     (dir / "new").string(),
                                     "-o",
                                     (dir / out).string(),
                                     "-q",
                                     "-j",
                                     "1"};
    if (!key_name.empty()) {
      argv.insert(argv.end(), {"--sign", (dir / (key_name + ".key")).string(), "--sequence",
                               std::to_string(sequence)});
    }
    must_run(argv);
    return read_file(dir / out);
  }

  trust::Policy policy(std::vector<trust::PublicKey> keys) {
    trust::Policy p;
    p.required = true;
    p.keys = std::move(keys);
    p.sequence_file = dir / "data/signed-sequences";
    return p;
  }

  TempDir dir;
  trust::PublicKey key, other;
};

TEST_F(Signed, MinisignChecksWhatMkpatchSignsAndMkpatchSignsAsMinisignDoes) {
  const std::string zip = make("vendor", 42, "p.zip");
  const auto [directory, comment] = signed_parts(zip);
  // The archive comment is a .minisig of the central directory's bytes.
  write_file(dir / "directory.bin", directory);
  write_file(dir / "directory.bin.minisig", comment);
  const auto checked = must_run({"minisign", "-V", "-p", (dir / "vendor.pub").string(), "-m",
                                 (dir / "directory.bin").string()});
  EXPECT_NE(checked.out.find("Trusted comment: sequence:42"), std::string::npos) << checked.out;
  // Ed25519 is deterministic: minisign signing the same bytes with the same comment gives the
  // same signature lines.
  must_run({"minisign", "-S", "-s", (dir / "vendor.key").string(), "-m",
            (dir / "directory.bin").string(), "-x", (dir / "again.minisig").string(), "-t",
            "sequence:42"});
  const auto ours = trust::parse_signature(comment);
  const auto theirs = trust::parse_signature(read_file(dir / "again.minisig"));
  ASSERT_TRUE(ours && theirs);
  EXPECT_EQ(ours->signature, theirs->signature);
  EXPECT_EQ(ours->global_signature, theirs->global_signature);
  // One byte of the directory changed and minisign refuses it too.
  std::string altered = directory;
  altered[10] ^= 1;
  write_file(dir / "directory.bin", altered);
  EXPECT_EQ(testing_support::run({"minisign", "-V", "-p", (dir / "vendor.pub").string(), "-m",
                                  (dir / "directory.bin").string()})
                .exit_code,
            1);
}

TEST_F(Signed, AKeyOfMinisignVerifiesAndAppliesTheArchive) {
  make("vendor", 7, "p.zip");
  const auto verified = must_run({kPatchApply, "--verify", "--key", (dir / "vendor.pub").string(),
                                  (dir / "p.zip").string(), "--root", (dir / "root").string()});
  EXPECT_NE(verified.out.find("sequence 7"), std::string::npos) << verified.out;
  EXPECT_EQ(snapshot(dir / "root"), snapshot(dir / "old")) << "--verify wrote something";
  // --verify of a copy with one byte of an item's data changed: that item fails, nothing written.
  std::string tampered = read_file(dir / "p.zip");
  tampered[map_zip(tampered).entries.at("c.raw.raw").data] ^= 1;
  write_file(dir / "tampered.zip", tampered);
  const auto refused =
      testing_support::run({kPatchApply, "--verify", "--key", (dir / "vendor.pub").string(),
                            (dir / "tampered.zip").string(), "--root", (dir / "root").string()});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_NE(refused.err.find("c.raw.raw: sign.hash:system:0"), std::string::npos) << refused.err;
  EXPECT_EQ(snapshot(dir / "root"), snapshot(dir / "old"));

  const trust::Policy both = policy({other, key});  // two keys: a rotation
  auto patcher = patch::create_patcher(dir / "root", nullptr, &both);
  const int n = patcher->open(dir / "p.zip");
  for (int i = 0; i < n; ++i) patcher->process(i);
  EXPECT_EQ(snapshot(dir / "root"), snapshot(dir / "new"));
  EXPECT_EQ(trust::newest_sequence(dir / "data/signed-sequences", key.id), 7u);
}

TEST_F(Signed, MkpatchKeygenMakesAKeyThatMinisignUses) {
  const auto made = must_run({kMkpatch, "keygen", (dir / "mine.key").string()});
  EXPECT_EQ(fs::status(dir / "mine.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto key_line = trust::parse_public_key(made.out);
  ASSERT_TRUE(key_line);
  write_file(dir / "x.bin", "payload");
  must_run({"minisign", "-S", "-s", (dir / "mine.key").string(), "-m", (dir / "x.bin").string()});
  must_run(
      {"minisign", "-V", "-P", trust::public_key_line(*key_line), "-m", (dir / "x.bin").string()});
  // It never overwrites a key.
  EXPECT_EQ(testing_support::run({kMkpatch, "keygen", (dir / "mine.key").string()}).exit_code, 1);
}

// One tampering each: the archive's bytes changed, or the launcher's keys or record. Every one
// is refused before anything is written: the root stays exactly the old tree.
TEST_F(Signed, EveryTamperingIsRefusedBeforeAnythingIsWritten) {
  const std::string good = make("vendor", 100, "good.zip");
  const std::string unsigned_zip = make("", 0, "unsigned.zip");
  const ZipMap m = map_zip(good);
  const ZipMap::Entry raw = m.entries.at("c.raw.raw");
  const ZipMap::Entry diff = m.entries.at("game.bin.bsdiff_crc2");
  const std::size_t sig_line = good.find('\n', m.comment) + 40;  // inside the 64 signature bytes
  const std::size_t trusted = good.find("sequence:100", m.comment);

  struct Case {
    const char* what;
    std::function<void(std::string&)> change;  // of the archive's bytes
    std::vector<trust::PublicKey> keys;        // empty: the vendor's key
    std::uint64_t applied_before = 0;          // the newest sequence already applied
    std::string item;                          // the item processed ("" when open fails)
    std::string step;                          // the refusal
    bool unsigned_archive = false;
    bool no_key = false;
  };
  const std::vector<Case> cases = {
      {"item data", [&](std::string& z) { z[raw.data] ^= 0x20; }, {}, 0, "c.raw.raw", "sign.hash"},
      {"item data, no key",
       [&](std::string& z) { z[raw.data] ^= 0x20; },
       {},
       0,
       "c.raw.raw",
       "sign.hash",
       false,
       true},
      // bzip2's own check sees it first here
      {"diff data",
       [&](std::string& z) { z[diff.data + 40] ^= 1; },
       {},
       0,
       "game.bin.bsdiff_crc2",
       "bsdiff.ctrl.bz2:bz2:-4"},
      {"item name", [&](std::string& z) { z[raw.name] = 'd'; }, {}, 0, "", "sign.signature"},
      {"item kind",
       [&](std::string& z) { z.replace(raw.name + 6, 3, "bz2"); },
       {},
       0,
       "",
       "sign.signature"},
      {"size", [&](std::string& z) { z[raw.record + 24] ^= 1; }, {}, 0, "", "sign.signature"},
      {"hash field", [&](std::string& z) { z[raw.extra + 4] ^= 1; }, {}, 0, "", "sign.signature"},
      {"hash field, no key",
       [&](std::string& z) { z[raw.extra + 4] ^= 1; },
       {},
       0,
       "c.raw.raw",
       "sign.hash",
       false,
       true},
      {"old file hash, no key",
       [&](std::string& z) { z[diff.extra + 4 + 32] ^= 1; },
       {},
       0,
       "game.bin.bsdiff_crc2",
       "sign.old_hash",
       false,
       true},
      {"item count",
       [&](std::string& z) {
         z[m.end + 10] -= 1;
         z[m.end + 8] -= 1;
       },
       {},
       0,
       "",
       "sign.signature"},
      {"signature",
       [&](std::string& z) { z[sig_line] = z[sig_line] == 'A' ? 'B' : 'A'; },
       {},
       0,
       "",
       "sign.signature"},
      {"trusted comment",
       [&](std::string& z) { z[trusted + 9] = '9'; },
       {},
       0,
       "",
       "sign.signature"},
      {"second key", nullptr, {other}, 0, "", "sign.key"},
      {"older sequence", nullptr, {}, 101, "", "sign.sequence"},
      {"unsigned archive", nullptr, {}, 0, "", "sign.missing", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "root");
    fs::remove_all(dir / "data");
    fs::copy(dir / "old", dir / "root", fs::copy_options::recursive);
    std::string zip = c.unsigned_archive ? unsigned_zip : good;
    if (c.change) c.change(zip);
    write_file(dir / "t.zip", zip);
    const trust::Policy p = policy(c.keys.empty() ? std::vector<trust::PublicKey>{key} : c.keys);
    boost::system::error_code ec;
    if (c.applied_before) {
      ASSERT_TRUE(trust::record_sequence(p.sequence_file, key.id, c.applied_before, ec));
    }

    auto patcher = patch::create_patcher(dir / "root", nullptr, c.no_key ? nullptr : &p);
    std::string refused;
    try {
      const int n = patcher->open(dir / "t.zip");
      for (int i = 0; i < n; ++i)
        if (common::utf16_to_utf8(patcher->name(i)) == c.item) patcher->process(i);
    } catch (const boost::system::system_error& e) {
      refused = patch::error_text(e);
    }
    EXPECT_EQ(refused, c.step.find(':') == std::string::npos ? c.step + ":system:0" : c.step);
    EXPECT_EQ(snapshot(dir / "root"), snapshot(dir / "old"));
    // Not applied, so not recorded, even when the signature was accepted at open.
    EXPECT_EQ(trust::newest_sequence(p.sequence_file, key.id), c.applied_before);
  }
}

// The sequence counts as applied once every item of the archive has been: an archive that fails
// an item (or is only opened) leaves the record as it was, so the release before it still applies.
TEST_F(Signed, TheSequenceIsRecordedOnceEveryItemIsApplied) {
  make("vendor", 9, "nine.zip");
  std::string tampered = make("vendor", 12, "twelve.zip");
  tampered[map_zip(tampered).entries.at("c.raw.raw").data] ^= 1;
  write_file(dir / "twelve.zip", tampered);
  const trust::Policy p = policy({key});
  const auto recorded = [&] { return trust::newest_sequence(p.sequence_file, key.id); };
  const auto fresh_root = [&] {
    fs::remove_all(dir / "root");
    fs::copy(dir / "old", dir / "root", fs::copy_options::recursive);
  };

  // Every item but one failing: nothing recorded; the release before it still opens.
  {
    auto patcher = patch::create_patcher(dir / "root", nullptr, &p);
    const int n = patcher->open(dir / "twelve.zip");
    std::vector<std::string> failed;
    for (int i = 0; i < n; ++i) {
      try {
        patcher->process(i);
      } catch (const std::exception& e) {
        failed.push_back(common::utf16_to_utf8(patcher->name(i)) + " " + patch::error_text(e));
      }
    }
    EXPECT_EQ(failed, std::vector<std::string>{"c.raw.raw sign.hash:system:0"});
    EXPECT_EQ(recorded(), 0u);
  }
  // Applied in any order, one item twice: recorded with the last item not yet applied.
  fresh_root();
  {
    auto patcher = patch::create_patcher(dir / "root", nullptr, &p);
    const int n = patcher->open(dir / "nine.zip");
    int raw = 0;  // applied twice: the same bytes again
    while (raw < n && common::utf16_to_utf8(patcher->name(raw)) != "c.raw.raw") ++raw;
    ASSERT_LT(raw, n);
    const int last = raw == 0 ? 1 : 0;
    for (int i = n - 1; i >= 0; --i)
      if (i != last) patcher->process(i);
    patcher->process(raw);
    EXPECT_EQ(recorded(), 0u);
    patcher->process(last);
    EXPECT_EQ(recorded(), 9u);
    EXPECT_EQ(snapshot(dir / "root"), snapshot(dir / "new"));
  }
  // The record cannot be written (its folder is a file): the last item is applied, and its
  // process fails with the system's error.
  fresh_root();
  write_file(dir / "blocked", "a file, not a folder");
  trust::Policy blocked = p;
  blocked.sequence_file = dir / "blocked/signed-sequences";
  auto patcher = patch::create_patcher(dir / "root", nullptr, &blocked);
  const int n = patcher->open(dir / "nine.zip");
  for (int i = 0; i + 1 < n; ++i) patcher->process(i);
  try {
    patcher->process(n - 1);
    ADD_FAILURE() << "the record was written";
  } catch (const std::exception& e) {
    const std::string text = patch::error_text(e);
    EXPECT_EQ(text.rfind("sign.sequence:system:", 0), 0u) << text;
    EXPECT_NE(text, "sign.sequence:system:0");
  }
  EXPECT_EQ(snapshot(dir / "root"), snapshot(dir / "new"));
}

TEST_F(Signed, AnOlderSequenceIsRefusedTheSameOneAndANewerAreAccepted) {
  make("vendor", 5, "five.zip");
  make("vendor", 4, "four.zip");
  make("vendor", 6, "six.zip");
  const trust::Policy p = policy({key});
  const auto apply = [&](const char* name) -> std::string {
    fs::remove_all(dir / "root");
    fs::copy(dir / "old", dir / "root", fs::copy_options::recursive);
    try {
      auto patcher = patch::create_patcher(dir / "root", nullptr, &p);
      const int n = patcher->open(dir / name);
      for (int i = 0; i < n; ++i) patcher->process(i);
      return "applied";
    } catch (const std::exception& e) {
      return patch::error_text(e);
    }
  };
  EXPECT_EQ(apply("five.zip"), "applied");
  EXPECT_EQ(apply("four.zip"), "sign.sequence:system:0");
  EXPECT_EQ(apply("five.zip"), "applied");  // a retry of the same release
  EXPECT_EQ(apply("six.zip"), "applied");
  EXPECT_EQ(apply("five.zip"), "sign.sequence:system:0");
  EXPECT_EQ(trust::newest_sequence(p.sequence_file, key.id), 6u);
  // Another key's sequence is its own.
  EXPECT_EQ(trust::newest_sequence(p.sequence_file, other.id), 0u);
}

TEST_F(Signed, ArchivesWithoutHashesStillApplyWithoutAKey) {
  make("", 0, "plain.zip");
  const auto applied =
      must_run({kPatchApply, (dir / "plain.zip").string(), "--root", (dir / "root").string()});
  EXPECT_EQ(snapshot(dir / "root"), snapshot(dir / "new"));
  const auto refused =
      testing_support::run({kPatchApply, "--key", (dir / "vendor.pub").string(),
                            (dir / "plain.zip").string(), "--root", (dir / "root").string()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("sign.missing:system:0"), std::string::npos) << refused.err;
}

// A detached .minisig made by `minisign -Sm` (a .torrent's): accepted as it is, refused with one
// byte changed anywhere, or without it.
TEST_F(Signed, DetachedSignaturesOfMinisign) {
  std::string torrent =
      "d8:announce35:http://127.0.0.1:1/announce4:infod6:lengthi3e4:name1:a12:"
      "piece lengthi16384e6:pieces20:01234567890123456789ee";
  write_file(dir / "game.torrent", torrent);
  must_run({"minisign", "-S", "-s", (dir / "vendor.key").string(), "-m",
            (dir / "game.torrent").string()});
  const std::string minisig = read_file(dir / "game.torrent.minisig");
  const trust::Policy p = policy({key});
  EXPECT_EQ(trust::check_detached(p, torrent.data(), torrent.size(), minisig), std::nullopt);
  EXPECT_EQ(trust::check_detached(trust::Policy{}, torrent.data(), torrent.size(), std::nullopt),
            std::nullopt);  // no key: nothing required
  EXPECT_EQ(trust::check_detached(p, torrent.data(), torrent.size(), std::nullopt), "sign.missing");
  EXPECT_EQ(trust::check_detached(policy({other}), torrent.data(), torrent.size(), minisig),
            "sign.key");
  for (std::size_t i = 0; i < torrent.size(); ++i) {
    std::string t = torrent;
    t[i] ^= 1;
    ASSERT_EQ(trust::check_detached(p, t.data(), t.size(), minisig), "sign.signature") << i;
  }
  // Every byte of the signature's lines and of the trusted comment (the unsigned comment is
  // free text): refused, as a bad signature or a malformed one.
  const std::size_t signed_from = minisig.find('\n') + 1;
  for (std::size_t i = signed_from; i < minisig.size(); ++i) {
    if (minisig[i] == '\n') continue;
    std::string s = minisig;
    s[i] = s[i] == 'A' ? 'B' : 'A';
    const auto step = trust::check_detached(p, torrent.data(), torrent.size(), s);
    ASSERT_TRUE(step == "sign.signature" || step == "sign.format" || step == "sign.key")
        << i << " " << step.value_or("accepted");
  }
}

TEST_F(Signed, KeysFromLauncherIni) {
  struct Case {
    const char* what;
    std::string ini;  // "" : no file
    bool required;
    std::vector<trust::KeyId> ids;
  };
  const std::string k1 = trust::public_key_line(key), k2 = trust::public_key_line(other);
  const std::vector<Case> cases = {
      {"no file", "", !trust::builtin_keys().empty(), {}},
      {"one key", "[trust]\nkeys = " + k1 + "\n", true, {key.id}},
      {"two keys, a rotation",
       "[Trust]\nKeys=\"" + k1 + ", " + k2 + "\"\n",
       true,
       {key.id, other.id}},
      {"a typo still requires signatures", "[trust]\nkeys = RWQnot-a-key\n", true, {}},
      {"a typo beside a key", "[trust]\nkeys = x," + k2 + "\n", true, {other.id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path ini = dir / "launcher.ini";
    fs::remove(ini);
    if (!c.ini.empty()) write_file(ini, c.ini);
    const trust::Policy p = trust::load_policy(ini, dir / "seq");
    EXPECT_EQ(p.required, c.required);
    std::vector<trust::KeyId> ids;
    for (const auto& k : p.keys) ids.push_back(k.id);
    if (c.ini.empty()) continue;  // the built-in keys, whatever this build has
    EXPECT_EQ(ids, c.ids);
  }
}

// Launchers and patch-apply runs record into the one file at once: each merges its record with
// what the others wrote, so no key's record is lost and a key's highest sequence stays.
TEST(SignedSequence, ProcessesRecordingAtOnceLoseNoRecord) {
  TempDir dir;
  const fs::path file = dir / "data/signed-sequences";
  constexpr int kProcesses = 4;
  constexpr std::uint64_t kRounds = 40;
  const auto own_key = [](int process) { return trust::KeyId{static_cast<std::uint8_t>(process)}; };
  const trust::KeyId shared{0xAA, 0xAA};
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < kProcesses; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {  // waits for the gate to open, records, and tells how it went
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      bool ok = true;
      for (std::uint64_t r = 1; r <= kRounds; ++r) {
        boost::system::error_code ec;
        ok = trust::record_sequence(file, own_key(c), r, ec) && ok;
        ok = trust::record_sequence(file, shared, static_cast<std::uint64_t>(c) * 1000 + r, ec) &&
             ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // all start together
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int c = 0; c < kProcesses; ++c)
    EXPECT_EQ(trust::newest_sequence(file, own_key(c)), kRounds) << c;
  EXPECT_EQ(trust::newest_sequence(file, shared), (kProcesses - 1) * 1000 + kRounds);
}

TEST(SignedSequence, TheOneSequenceWordOfTheTrustedComment) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"sequence:7", 7},
      {"timestamp:1 sequence:18446744073709551615 file:x", 18446744073709551615ull},
      {"sequence:18446744073709551616", std::nullopt},  // past 64 bits
      {"sequence:", std::nullopt},
      {"sequence:1x", std::nullopt},
      {"sequence:1 sequence:2", std::nullopt},
      {"timestamp:1 file:game.torrent", std::nullopt},
      {"mysequence:3", std::nullopt},
  };
  for (const auto& [comment, want] : cases)
    EXPECT_EQ(trust::comment_sequence(comment), want) << comment;
}

}  // namespace
}  // namespace patch_test
