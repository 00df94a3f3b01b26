// launcher.torrent with vendor keys: a .torrent is added only with a valid detached signature
// made by the real minisign tool (`minisign -Sm`), for add_file and add_url alike; every refusal
// adds nothing.
#include "torrent/fixture.hpp"
#include "torrent/torrents_api.hpp"

#include "bridge/host.hpp"
#include "bridge/support.hpp"
#include "bridge/ui_queue.hpp"
#include "common/game_paths.hpp"
#include "testing/child.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace torrent_test;

trust::PublicKey minisign_key(const fs::path& dir, const std::string& name) {
  const auto r =
      testing_support::run({"minisign", "-G", "-W", "-p", (dir / (name + ".pub")).string(), "-s",
                            (dir / (name + ".key")).string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return trust::parse_public_key(read_file(dir / (name + ".pub"))).value_or(trust::PublicKey{});
}

// `minisign -S` writes the detached signature as file.minisig next to the file.
void minisign_sign(const fs::path& key, const fs::path& file) {
  const auto r = testing_support::run({"minisign", "-S", "-s", key.string(), "-m", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

class SignedTorrents : public ::testing::Test {
 protected:
  // Only the vendor key signs game.torrent; the other key is created so a well-formed key that did
  // not sign can be configured. The torrent and signature bytes are kept for building altered
  // copies.
  void SetUp() override {
    fs::create_directories(root());
    common::set_deleteme_dir(root() / "deleteme");
    make_torrent(tmp_.path() / "seed", "game", {{"data.bin", 3000}}, root() / "game.torrent");
    key_ = minisign_key(tmp_.path(), "vendor");
    other_ = minisign_key(tmp_.path(), "other");
    minisign_sign(tmp_.path() / "vendor.key", root() / "game.torrent");
    torrent_ = read_file(root() / "game.torrent");
    minisig_ = read_file(root() / "game.torrent.minisig");
    policy_.required = true;
    policy_.keys = {key_};
  }
  void TearDown() override {
    if (host_) {
      // shutting_down is set before stop so the host is told the shutdown is intentional while it
      // stops.
      bridge::shutting_down = true;
      host_->stop();
    }
  }

  fs::path root() const { return tmp_.path() / "root"; }

  // The factory gives each session a real client listening on loopback only. A session_start reply
  // of "undefined,undefined" means no result and no error.
  void start(std::vector<trust::PublicKey> keys) {
    policy_.keys = std::move(keys);
    host_ = std::make_unique<bridge::BrowserAPI_Impl>(
        std::vector<bridge::ModuleSpec>{TorrentsAPI_Impl::spec(
            [](const fs::path& r, int flags, int mask) {
              torrent::ClientImpl::Options options;
              options.listen_address = "127.0.0.1";
              return std::make_shared<torrent::ClientImpl>(r, flags, mask, options);
            },
            policy_)},
        root());
    host_->start(browser_);
    EXPECT_EQ(answer("torrent.session_start", {1, 1}), "undefined,undefined");
  }

  // Sends a call with the next id, then runs the UI queue for up to 30 s until the browser
  // receives `launcher._end_call(<id>,…)`. It returns the text between the prefix and the closing
  // parenthesis, e.g. "undefined,'sign.key:system:0'", or "<no answer>" if none arrives.
  std::string answer(const std::string& name, bridge::ApiArgs args = {}) {
    host_->on_api_message(browser_, bridge::ApiMessage{name, next_id_++, std::move(args)});
    const std::string prefix = "launcher._end_call(" + std::to_string(next_id_ - 1) + ",";
    std::string found = "<no answer>";
    ui_.run_until(
        [&] {
          for (const std::string& s : browser_->taken())
            if (s.rfind(prefix, 0) == 0)
              found = s.substr(prefix.size(), s.size() - prefix.size() - 1);
          return found != "<no answer>";
        },
        std::chrono::seconds(30));
    return found;
  }

  TempDir tmp_;
  bridge_test::ShutdownGuard guard_;
  bridge::ScopedUiQueue ui_;
  std::shared_ptr<bridge_test::RecordingBrowser> browser_ =
      std::make_shared<bridge_test::RecordingBrowser>();
  std::unique_ptr<bridge::BrowserAPI_Impl> host_;
  int next_id_ = 0;
  trust::PublicKey key_, other_;
  trust::Policy policy_;
  std::string torrent_, minisig_;
};

TEST_F(SignedTorrents, AddFileTakesOnlyWhatTheVendorSigned) {
  start({key_});
  struct Case {
    const char* what;
    std::string torrent, minisig;  // minisig "" : no .minisig file
    std::string answer;
  };
  std::string changed_torrent = torrent_;
  // Flipping the low bit of the middle byte changes the torrent but keeps its length.
  changed_torrent[changed_torrent.size() / 2] ^= 1;
  std::string changed_signature = minisig_;
  // Thirty characters into the second line, inside the signature line, A and B are swapped, so the
  // text stays valid base64 and only the signature check can reject it.
  const std::size_t line2 = changed_signature.find('\n') + 30;
  changed_signature[line2] = changed_signature[line2] == 'A' ? 'B' : 'A';
  std::string changed_comment = minisig_;
  // The offset 18 is the length of "\ntrusted comment: ", so the first character of the trusted
  // comment is changed.
  changed_comment[changed_comment.find("\ntrusted comment: ") + 18] ^= 1;  // not the untrusted one
  const std::vector<Case> cases = {
      {"no .minisig", torrent_, "", "undefined,'sign.missing:system:0'"},
      {"a byte of the torrent", changed_torrent, minisig_, "undefined,'sign.signature:system:0'"},
      {"a byte of the signature", torrent_, changed_signature,
       "undefined,'sign.signature:system:0'"},
      {"a byte of the trusted comment", torrent_, changed_comment,
       "undefined,'sign.signature:system:0'"},
      {"not a signature", torrent_, "hello", "undefined,'sign.format:system:0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(root() / "t.torrent", c.torrent);
    // Each case starts without a leftover .minisig from the previous one.
    fs::remove(root() / "t.torrent.minisig");
    if (!c.minisig.empty()) write_file(root() / "t.torrent.minisig", c.minisig);
    EXPECT_EQ(answer("torrent.add_file", {"t.torrent", ""}), c.answer);
  }
  // Nothing was added by any of them: the signed one is the first torrent.
  EXPECT_EQ(answer("torrent.add_file", {"game.torrent", ""}), "undefined,undefined");
}

TEST_F(SignedTorrents, AKeyThatIsNotConfiguredIsRefused) {
  start({other_});
  // The torrent is validly signed, but by a key outside the configured list.
  EXPECT_EQ(answer("torrent.add_file", {"game.torrent", ""}), "undefined,'sign.key:system:0'");
}

// add_url fetches the signature at the torrent's URL plus ".minisig". A 404 is reported with its
// HTTP status as sign.missing. A magnet link has nowhere to fetch a signature from and is refused
// as missing.
TEST_F(SignedTorrents, AddUrlFetchesTheSignatureBesideTheTorrent) {
  HttpServer http;
  http.serve("/game.torrent", 200, torrent_);
  http.serve("/game.torrent.minisig", 200, minisig_);
  http.serve("/unsigned.torrent", 200, torrent_);
  http.serve("/unsigned.torrent.minisig", 404, "gone");
  std::string changed = torrent_;
  changed[10] ^= 1;
  http.serve("/changed.torrent", 200, changed);
  http.serve("/changed.torrent.minisig", 200, minisig_);
  start({key_});
  EXPECT_EQ(answer("torrent.add_url", {http.url("/unsigned.torrent"), ""}),
            "undefined,'sign.missing:net:404'");
  EXPECT_EQ(answer("torrent.add_url", {http.url("/changed.torrent"), ""}),
            "undefined,'sign.signature:system:0'");
  EXPECT_EQ(answer("torrent.add_url",
                   {"magnet:?xt=urn:btih:0123456789012345678901234567890123456789", ""}),
            "undefined,'sign.missing:system:0'");
  EXPECT_EQ(answer("torrent.add_url", {http.url("/game.torrent"), ""}), "undefined,undefined");
}

}  // namespace
