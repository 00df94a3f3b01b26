// The client against real libtorrent sessions on 127.0.0.1: a seeder made here and the client
// downloading from it, with status records, alert records, resume data and busy files.
#include "torrent/client_impl.hpp"
#include "torrent/fixture.hpp"

#include "common/game_paths.hpp"
#include "testing/child.hpp"
#include "testing/temp_dir.hpp"

#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_status.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace lt = libtorrent;
using namespace torrent_test;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing_support::Child;

constexpr int kPieceSize = 32 * 1024;
const std::vector<ContentFile> kContent = {
    {"data.bin", 1'500'000}, {"bin/tool", 200'000}, {"readme.txt", 1000}};
// The sum of kContent, 1,500,000 + 200,000 + 1000, which at 32 KiB per piece is 52 pieces with the
// last one short.
constexpr std::int64_t kTotalSize = 1'701'000;
constexpr int kAllAlerts = 0x1FFF & ~0x800;  // everything the page knows except stats

class TorrentClient : public ::testing::Test {
 protected:
  // The deleteme folder is set before any client exists, so files moved out of the way by a client
  // land inside this test's root. make_torrent also writes the seed content that
  // expect_same_content later compares against.
  void SetUp() override {
    fs::create_directories(root());
    common::set_deleteme_dir(root() / "deleteme");
    make_torrent(seed_dir(), "game", kContent, root() / "game.torrent", kPieceSize);
  }

  fs::path root() const { return tmp_.path() / "root"; }
  fs::path seed_dir() const { return tmp_.path() / "seed"; }

  std::unique_ptr<torrent::ClientImpl> make_client(int alert_mask = kAllAlerts) {
    torrent::ClientImpl::Options options;
    options.listen_address = "127.0.0.1";
    options.posix_disk_io = posix_disk_io_;
    auto client = std::make_unique<torrent::ClientImpl>(root(), 1, alert_mask, options);
    prepare_client(*client);
    return client;
  }

  // A client that has added game.torrent (with resume data under resume_name, none when empty)
  // and that seeder has connected to.
  std::unique_ptr<torrent::ClientImpl> seeded_client(Seeder& seeder,
                                                     const std::u16string& resume_name = u"") {
    // The seeder dials the client's listen port itself, so no tracker or peer discovery is needed
    // for these downloads.
    auto client = make_client();
    client->add_file("game.torrent", resume_name);
    seeder.connect(client->listen_port());
    return client;
  }

  void expect_same_content() const { expect_same_content_in(seed_dir()); }
  // Each file of kContent is compared byte for byte between root/game and the seeded folder; the
  // file name is printed on failure.
  void expect_same_content_in(const fs::path& seeded) const {
    for (const ContentFile& f : kContent)
      EXPECT_TRUE(read_file(root() / "game" / f.name) == read_file(seeded / "game" / f.name))
          << f.name;
  }

  // A running program where the torrent wants its bin/tool: moved into deleteme/, still
  // running, and the torrent's file in its place.
  void expect_running_program_moved_aside();
  void expect_mapped_library_kept();

  // It owns every path used by the fixture, so the whole test tree goes away with the fixture.
  TempDir tmp_;
  bool posix_disk_io_ = true;  // the client's disk back end: pread/pwrite (the default) or mmap
};

// The predicate most pump loops stop on: a torrent_finished_alert has been collected.
bool finished(const std::vector<AlertSeen>& seen) {
  return has_alert(seen, "torrent_finished_alert");
}

// The error entries of a system error thrown by the client.
void expect_system_error(const std::function<void()>& call, const std::string& what,
                         const std::string& category, int value) {
  try {
    call();
    ADD_FAILURE() << "no error, expected " << what;
  } catch (const boost::system::system_error& e) {
    // Only the start of what() is compared, so extra detail the client appends after the operation
    // name does not fail the check.
    EXPECT_EQ(std::string(e.what()).substr(0, what.size()), what) << e.what();
    EXPECT_STREQ(e.code().category().name(), category.c_str()) << e.what();
    // A value of 0 means any code in the category is accepted, for errors whose exact code is not
    // stable.
    if (value != 0) {
      EXPECT_EQ(e.code().value(), value) << e.what();
    }
  }
}

// A full download with status snapshots taken mid-way and at the end, plus the shape of each alert
// record the client produces.
TEST_F(TorrentClient, DownloadsFromSeederWithStatusAndAlertRecords) {
  Seeder seeder(root() / "game.torrent", seed_dir(), 1'000'000);
  auto client = make_client();
  EXPECT_EQ(client->status(), "{}");
  client->add_file("game.torrent", u"");
  EXPECT_TRUE(client->has_torrent());
  seeder.connect(client->listen_port());

  std::vector<AlertSeen> seen;
  std::string downloading;
  std::vector<std::string> peer_ids;
  // The predicate runs after each batch of alerts, so it also serves as a polling point: it keeps
  // the first status showing the torrent downloading with a nonzero dl_done, and the seeder's peer
  // list once the handshake has filled in an id.
  ASSERT_TRUE(pump(*client, seen, [&](const std::vector<AlertSeen>& s) {
    if (downloading.empty()) {
      std::string st = client->status();
      if (st.find("'downloading':true") != std::string::npos &&
          st.find("'dl_done':0,") == std::string::npos)
        downloading = st;
    }
    if (peer_ids.empty()) {
      std::vector<std::string> ids = seeder.peer_ids();
      if (!ids.empty() && ids[0][0] != '\0') peer_ids = std::move(ids);  // after the handshake
    }
    return finished(s);
  }));
  expect_same_content();
  // the session's fingerprint: client "QV", version 0.18.0.0
  ASSERT_EQ(peer_ids.size(), 1u);
  EXPECT_EQ(peer_ids[0].substr(0, 8), "-QV0I00-");

  // need_save_resume is optional because whether resume data is dirty at that moment depends on
  // timing. dl_total must equal kTotalSize, 1701000.
  EXPECT_THAT(
      downloading,
      MatchesRegex("\\{('need_save_resume':true,)?'state':'downloading','progress':[0-9.e-]+,"
                   "'downloading':true,'dl_rate':[0-9]+,'dl_done':[0-9]+,"
                   "'dl_total':1701000,'dt':[0-9]+,\\}"));
  // Once finished, the status drops the download fields, and the state may still be finished or
  // already seeding.
  EXPECT_THAT(
      client->status(),
      MatchesRegex("\\{'finished':true,('need_save_resume':true,)?'state':'(seeding|finished)',"
                   "'progress':1,'dt':[0-9]+,\\}"));

  // one finished alert, category status, no entries
  EXPECT_EQ(records_of(seen, "torrent_finished_alert"), std::vector<std::string>{"{}"});
  for (const AlertSeen& a : seen) {
    EXPECT_THAT(a.type, MatchesRegex("[a-z0-9_]+_alert"));
    // No alert may carry a category bit outside the 0x1FFF range that the page knows.
    EXPECT_EQ(a.category & ~0x1FFF, 0) << a.type;
    if (a.type == "torrent_finished_alert") {
      EXPECT_EQ(a.category, 0x40);
    }
  }
  EXPECT_EQ(records_of(seen, "add_torrent_alert"),
            std::vector<std::string>{"{'error_cat':'system','error_code':0,}"});
  EXPECT_THAT(records_of(seen, "state_changed_alert"),
              ::testing::Contains(HasSubstr("'state':'downloading',")));

  // every piece reported once, with its index
  std::set<int> pieces;
  // Each piece_finished_alert record must hold exactly one piece_index; the indexes go into a set
  // so that duplicates count once.
  const std::regex piece_record("\\{'piece_index':([0-9]+),\\}");
  for (const std::string& r : records_of(seen, "piece_finished_alert")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r, m, piece_record)) << r;
    pieces.insert(std::stoi(m[1]));
  }
  // (1,701,000 + 32,767) / 32,768 = 52: every piece of the torrent must have been reported.
  EXPECT_EQ(pieces.size(), static_cast<std::size_t>((kTotalSize + kPieceSize - 1) / kPieceSize));

  // peers are written by address only
  EXPECT_EQ(records_of(seen, "incoming_connection_alert"),
            std::vector<std::string>{"{'socket_type':1,'ip':'127.0.0.1',}"});
  // The records carry the peer's address without a port.
  const auto blocks = records_of(seen, "block_finished_alert");
  ASSERT_FALSE(blocks.empty());
  EXPECT_THAT(
      blocks.front(),
      MatchesRegex("\\{'ip':'127\\.0\\.0\\.1','block_index':[0-9]+,'piece_index':[0-9]+,\\}"));
}

// add_url fetches the .torrent over HTTP before adding it; after a remove, the same URL can be
// added again.
TEST_F(TorrentClient, AddUrlDownloadsTheTorrentFileOverHttp) {
  HttpServer http;
  http.serve("/game.torrent", 200, read_file(root() / "game.torrent"));
  Seeder seeder(root() / "game.torrent", seed_dir());
  auto client = make_client();
  client->add_url(http.url("/game.torrent"), u"");
  ASSERT_TRUE(client->has_torrent());
  seeder.connect(client->listen_port());
  std::vector<AlertSeen> seen;
  ASSERT_TRUE(pump(*client, seen, finished));
  expect_same_content();

  // a second torrent is for the module to refuse; after remove an add works again
  client->remove();
  // After remove, the status falls back to the empty record of a client without a torrent.
  EXPECT_FALSE(client->has_torrent());
  EXPECT_EQ(client->status(), "{}");
  client->add_url(http.url("/game.torrent"), u"");
  EXPECT_TRUE(client->has_torrent());
}

// Each failing URL must throw from add_url with a torrent_info prefix, the given category and
// code, and must leave the client without a torrent.
TEST_F(TorrentClient, AddUrlFailures) {
  HttpServer http;
  http.serve("/missing.torrent", 404, "gone");
  http.serve("/garbage.torrent", 200, "this is not bencoded");
  // a port nothing listens on
  int closed_port;
  {
    // The acceptor is bound to an ephemeral port and closed at the end of this block, so the port
    // is known but has no listener when the client connects.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  struct Case {
    std::string url;
    std::string category;
    int value;  // 0: any
  };
  // These cover an HTTP error status, unsupported schemes, a refused connection and a body that
  // does not bdecode; the last one has value 0 because any bdecode code is accepted.
  const Case cases[] = {
      {http.url("/missing.torrent"), "net", 404},
      {"ftp://127.0.0.1/game.torrent", "net", -301},
      {"file:///etc/hostname", "net", -301},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/x", "net", -102},
      {http.url("/garbage.torrent"), "bdecode", 0},
  };
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    expect_system_error([&] { client->add_url(c.url, u""); }, "torrent_info", c.category, c.value);
    EXPECT_FALSE(client->has_torrent());
  }
}

// Calls on a client with no torrent: remove throws, save_resume_data writes nothing, and status
// and state updates are empty.
TEST_F(TorrentClient, WithoutTorrent) {
  auto client = make_client();
  EXPECT_EQ(client->status(), "{}");
  EXPECT_FALSE(client->has_torrent());
  // Only remove throws here; the checks that follow show that save_resume_data and post_status
  // accept the missing torrent.
  try {
    client->remove();
    ADD_FAILURE() << "remove without a torrent succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid torrent handle used");
  }
  client->save_resume_data(0, u"none.resume");
  client->post_status();
  std::vector<AlertSeen> seen;
  // post_status still produces a state_update_alert, and its status list is empty.
  ASSERT_TRUE(
      pump(*client, seen, [](const auto& s) { return has_alert(s, "state_update_alert"); }));
  EXPECT_EQ(records_of(seen, "state_update_alert").front(), "{'status':[],}");
  EXPECT_FALSE(fs::exists(root() / "none.resume"));

  // A missing file and a path that leaves the root through .. fail with different system codes.
  expect_system_error([&] { client->add_file("missing.torrent", u""); }, "torrent_info", "system",
                      2);
  expect_system_error([&] { client->add_file("../game.torrent", u""); }, "torrent_info", "system",
                      161);
  expect_system_error([&] { client->save_resume_data(0, u"../outside.resume"); },
                      "save_resume_data", "system", 161);
}

// The page names the .torrent and its resume file: read beneath the root like every page path,
// so a FIFO or a device fails at once (nothing waits on a writer that never comes), a link out
// of the root with 161, and a resume name that is no regular file is no resume data.
TEST_F(TorrentClient, SpecialFilesAndLinksOutAreRefusedAtOnce) {
  // The seeder is only used for its constructor's side effects on seed_dir; no peer connects to it
  // in this test.
  Seeder seeder(root() / "game.torrent", seed_dir(), 0);
  const fs::path special = root() / "special";
  fs::create_directories(special);
  // Opening a FIFO for reading would block until a writer appears, so this case checks that
  // add_file returns at once.
  ASSERT_EQ(::mkfifo((special / "pipe").c_str(), 0644), 0);
  // A link to a device outside the root is refused as leaving the root, not read.
  fs::create_symlink("/dev/zero", special / "zero");
  fs::create_symlink("../game.torrent", special / "inside.torrent");
  const testing_support::TempDir outside;
  fs::copy_file(root() / "game.torrent", outside.path() / "game.torrent");
  // A .torrent that really exists, reached through a link that points out of the root, is refused
  // all the same.
  fs::create_symlink(outside.path() / "game.torrent", special / "outside.torrent");
  struct Case {
    const char* name;
    int value;
  };
  const Case cases[] = {
      {"special/pipe", 1920},
      {"special/zero", 161},
      {"special/outside.torrent", 161},
      {"special", 5},  // a folder is no .torrent either
  };
  auto client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_system_error([&] { client->add_file(c.name, u""); }, "torrent_info", "system", c.value);
    EXPECT_FALSE(client->has_torrent());
  }
  // A link that stays inside the root is followed; a FIFO as resume file is skipped, not read.
  client->add_file("special/inside.torrent", u"special/pipe");
  EXPECT_TRUE(client->has_torrent());
  // The FIFO must still be a FIFO: it was neither opened for reading nor replaced by a written
  // resume file.
  EXPECT_EQ(fs::status(special / "pipe").type(), fs::file_type::fifo);
}

// listen_on with a single port that is taken throws, posts a listen_failed_alert, and succeeds
// with a range that has free ports.
TEST_F(TorrentClient, ListenOnBusyPortFails) {
  boost::asio::io_context io;
  // The blocker stays open for the whole test so that the port stays busy.
  boost::asio::ip::tcp::acceptor blocker(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int busy = blocker.local_endpoint().port();
  auto client = make_client();
  // The client reports the failure with its own code, while the alert below carries the operating
  // system's code.
  expect_system_error([&] { client->listen_on(busy, busy); }, "listen", "system", 10048);
  std::vector<AlertSeen> seen;
  ASSERT_TRUE(
      pump(*client, seen, [](const auto& s) { return has_alert(s, "listen_failed_alert"); }));
  EXPECT_THAT(records_of(seen, "listen_failed_alert"),
              ::testing::Contains(MatchesRegex(
                  "\\{'endpoint':'127\\.0\\.0\\.1','error_cat':'system','error_code':98,"
                  "'operation':[0-9]+,'sock_type':0,\\}")));
  // a range moves on to the next free port
  client->listen_on(busy, busy + 20);
  // The range is busy to busy + 20, so some port above busy must have been taken.
  EXPECT_NE(client->listen_port(), busy);
}

// The notify callback fires when the alert queue goes from empty to non-empty, and not again until
// process_alerts has drained it.
TEST_F(TorrentClient, NotifyRunsOncePerNonEmptyQueue) {
  auto client = make_client(0);
  // The callback may run on libtorrent's thread, so the counter is atomic.
  std::atomic<int> notified{0};
  client->set_alert_notify([&] { ++notified; });
  // Two requests each queue one state_update_alert; only the first of them finds the queue empty.
  client->post_status();
  client->post_status();
  std::vector<AlertSeen> seen;
  // wait for both answers to be queued before draining
  testing_support::wait_until([&] { return notified != 0; }, std::chrono::seconds(5));
  // A round trip through libtorrent's thread: it runs after both requests, whose answers (and
  // any call of notify they cause) came before it returns.
  client->session().get_settings();
  // Both answers are queued by now, and notify ran once for the two of them.
  EXPECT_EQ(notified, 1);
  // Draining empties the queue, which arms notify for the next alert.
  client->process_alerts(
      [&](int c, const std::string& t, const std::string& m, const std::string& r) {
        seen.push_back({c, t, m, r});
      });
  // Both answers were kept in the queue, although notify ran only once.
  EXPECT_EQ(records_of(seen, "state_update_alert").size(), 2u);
  client->post_status();
  // The third request finds an empty queue again, so notify runs a second time.
  testing_support::wait_until([&] { return notified != 1; }, std::chrono::seconds(5));
  EXPECT_EQ(notified, 2);
}

// Alerts queued before abort can still be drained afterwards, and a second abort is harmless.
TEST_F(TorrentClient, AbortKeepsQueuedAlertsForTheLastDrain) {
  auto client = make_client(0);
  client->post_status();
  // This waits until the state_update_alert is actually queued, so abort has something to keep.
  client->session().wait_for_alert(testing_support::scaled(std::chrono::seconds(5)));
  client->abort();
  EXPECT_FALSE(client->has_torrent());
  std::vector<AlertSeen> seen;
  client->process_alerts(
      [&](int c, const std::string& t, const std::string& m, const std::string& r) {
        seen.push_back({c, t, m, r});
      });
  EXPECT_TRUE(has_alert(seen, "state_update_alert"));
  client->abort();  // a second abort does nothing
}

// One row of set_session_option: the double the page passes and the value libtorrent must then
// hold.
struct OptionCase {
  const char* name;
  double value;
  int setting;   // libtorrent's index
  int expected;  // the stored value; bools as 0/1
};

TEST_F(TorrentClient, SessionOptionsByName) {
  auto client = make_client(0);
  using sp = lt::settings_pack;
  // Plain integers truncate (55.7 gives 55, -1.7 gives -1) and clamp (3e12 gives INT_MAX). Any
  // nonzero bool is true, so 0.5 gives 1. Ratio settings are scaled by 100 and rounded: 0.04 gives
  // 4, 2.5 gives 250, and 0.29 gives 29.
  const OptionCase cases[] = {
      {"connections_limit", 55.7, sp::connections_limit, 55},
      {"active_downloads", -1.7, sp::active_downloads, -1},
      {"download_rate_limit", 3e12, sp::download_rate_limit, INT_MAX},
      {"enable_outgoing_utp", 0, sp::enable_outgoing_utp, 0},
      {"allow_multiple_connections_per_ip", 0.5, sp::allow_multiple_connections_per_ip, 1},
      {"peer_turnover", 0.04, sp::peer_turnover, 4},
      {"share_ratio_limit", 2.5, sp::share_ratio_limit, 250},
      {"seed_time_ratio_limit", 7.0, sp::seed_time_ratio_limit, 700},
      {"peer_turnover_cutoff", 0.29, sp::peer_turnover_cutoff, 29},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    client->set_session_option(c.name, c.value);
    const lt::settings_pack now = client->session().get_settings();
    // libtorrent encodes the setting's type in its index, so masking with type_mask picks the
    // getter to read it with.
    if ((c.setting & sp::type_mask) == sp::bool_type_base) {
      EXPECT_EQ(now.get_bool(c.setting) ? 1 : 0, c.expected);
    } else {
      EXPECT_EQ(now.get_int(c.setting), c.expected);
    }
  }
  // accepted without effect: deprecated here, or gone from this libtorrent
  for (const char* name : {"cache_size", "lock_files", "explicit_read_cache", "read_job_every",
                           "disk_cache_algorithm", "utp_dynamic_sock_buf"})
    EXPECT_NO_THROW(client->set_session_option(name, 1024.9)) << name;
  // anything else fails with "name"
  for (const char* name :
       {"Cache_size", "cache_size ", "", "listen_interfaces", "user_agent", "no_such_option"}) {
    try {
      client->set_session_option(name, 1);
      ADD_FAILURE() << "accepted: '" << name << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "name");
    }
  }
}

// A new session starts with the client's own tuning; a page option then overrides one setting
// without resetting the others.
TEST_F(TorrentClient, SessionStartsTunedAndPageOptionsOverride) {
  auto client = make_client(0);
  using sp = lt::settings_pack;
  struct Tuned {
    int setting;
    int value;
  };
  // 8 << 20 is 8,388,608 bytes and 4 << 20 is 4,194,304 bytes.
  const Tuned tuned[] = {
      {sp::max_queued_disk_bytes, 8 << 20},
      {sp::send_socket_buffer_size, 4 << 20},
      {sp::recv_socket_buffer_size, 4 << 20},
      {sp::max_out_request_queue, 1500},
      {sp::aio_threads, 4},
      {sp::hashing_threads, 2},
  };
  const lt::settings_pack start = client->session().get_settings();
  for (const Tuned& t : tuned)
    EXPECT_EQ(start.get_int(t.setting), t.value) << lt::name_for_setting(t.setting);

  // the page's value wins over the default, and only that one changes
  client->set_session_option("max_queued_disk_bytes", 1 << 20);
  client->set_session_option("recv_socket_buffer_size", 0);
  const lt::settings_pack now = client->session().get_settings();
  EXPECT_EQ(now.get_int(sp::max_queued_disk_bytes), 1 << 20);
  EXPECT_EQ(now.get_int(sp::recv_socket_buffer_size), 0);
  EXPECT_EQ(now.get_int(sp::send_socket_buffer_size), 4 << 20);
  EXPECT_EQ(now.get_int(sp::max_out_request_queue), 1500);
}

// The resume file is read back with libtorrent; returns the number of pieces it holds.
int pieces_in_resume_file(const fs::path& file) {
  const std::string data = read_file(file);
  lt::error_code ec;
  lt::add_torrent_params p = lt::read_resume_data(
      lt::span<const char>(data.data(), static_cast<std::ptrdiff_t>(data.size())), ec);
  // -1 marks a file that read_resume_data cannot parse, so the callers' checks for a positive
  // count fail on it.
  if (ec) return -1;
  int n = 0;
  // The count is taken from the have_pieces bitfield, one entry per piece the resume data claims
  // is verified.
  for (bool have : p.have_pieces) n += have ? 1 : 0;
  return n;
}

// The first client is stopped at 30% after saving resume data; a second client loads that data and
// may download at most the pieces that were missing, plus one piece of slack.
TEST_F(TorrentClient, ResumeDataContinuesWithoutFetchingVerifiedPiecesAgain) {
  Seeder seeder(root() / "game.torrent", seed_dir(), 500'000);
  int saved_pieces = 0;
  {
    auto client = seeded_client(seeder, u"game.resume");  // no such file yet: a fresh start
    std::vector<AlertSeen> seen;
    // The predicate ignores the alerts and reads the live progress, stopping the download
    // part-way.
    ASSERT_TRUE(pump(*client, seen,
                     [&](const auto&) { return client->handle().status().progress >= 0.3f; }));
    // The resume file is written through a .tmp file, and no .tmp file may be left over once
    // save_resume_data_alert has arrived.
    client->save_resume_data(1, u"game.resume");
    ASSERT_TRUE(
        pump(*client, seen, [](const auto& s) { return has_alert(s, "save_resume_data_alert"); }));
    EXPECT_EQ(records_of(seen, "save_resume_data_alert"), std::vector<std::string>{"{}"});
    EXPECT_FALSE(finished(seen));
    EXPECT_FALSE(fs::exists(root() / "game.resume.tmp"));
    saved_pieces = pieces_in_resume_file(root() / "game.resume");
    ASSERT_GT(saved_pieces, 0);
    // abort before the scope ends closes the first session while the resume file reflects the
    // state that was saved.
    client->abort();
  }
  seeder.set_upload_limit(0);
  auto client = seeded_client(seeder, u"game.resume");
  std::vector<AlertSeen> seen;
  ASSERT_TRUE(pump(*client, seen, finished));
  expect_same_content();
  EXPECT_FALSE(has_alert(seen, "fastresume_rejected_alert"));
  // The bound is kTotalSize - saved * 32,768 + 32,768; for example, 20 saved pieces allow at most
  // 1,701,000 - 655,360 + 32,768 = 1,078,408 bytes.
  const std::int64_t fetched = client->handle().status().total_payload_download;
  EXPECT_LE(fetched, kTotalSize - static_cast<std::int64_t>(saved_pieces) * kPieceSize + kPieceSize)
      << saved_pieces << " pieces were in the resume file";
}

// The helper downloads from a peer that holds only the first pieces, so it cannot finish: it is
// killed while it saves and writes, whenever the test gets to it.
TEST_F(TorrentClient, KilledDownloadResumesWithNothingCorrupted) {
  // 20 pieces are 655,360 bytes, all inside data.bin, the torrent's first file, so this peer can
  // hand over pieces 0 to 19 only.
  constexpr int partial_pieces = 20;
  const fs::path partial_root = tmp_.path() / "partial";
  write_file(partial_root / "game" / "data.bin",
             read_file(seed_dir() / "game" / "data.bin").substr(0, partial_pieces * kPieceSize));
  fs::copy_file(root() / "game.torrent", partial_root / "game.torrent");
  torrent::ClientImpl::Options options;
  options.listen_address = "127.0.0.1";
  // A second client in its own root, holding the partial copy. It is not made through make_client,
  // so it lives on the stack for the whole test.
  torrent::ClientImpl partial(partial_root, 1, 0, options);
  prepare_client(partial);
  partial.add_file("game.torrent", u"");

  // The helper downloads into root() with game.resume as its resume file and writes its listen
  // port to helper.port.
  Child helper({std::string(LAUNCHER_TEST_DIR) + "/torrent_fetch_helper", root().string(),
                "game.torrent", "game.resume"},
               {}, false);
  ASSERT_TRUE(helper.started());
  // Bounded polls, well inside the helper's own minute.
  const auto until = [](const std::function<bool()>& done) {
    return testing_support::wait_until(done, std::chrono::seconds(40));
  };
  ASSERT_TRUE(until([&] { return fs::exists(root() / "helper.port"); }));
  const lt::tcp::endpoint helper_endpoint(
      lt::make_address_v4("127.0.0.1"),
      static_cast<std::uint16_t>(std::stoi(read_file(root() / "helper.port"))));
  // The partial client dials the helper again whenever it has no peer, since an early connection
  // can drop while either side checks its files. The wait ends once the helper's resume file shows
  // at least 15 pieces.
  ASSERT_TRUE(until([&] {
    // again while either side may still be checking its files
    if (partial.handle().status().num_peers == 0) partial.handle().connect_peer(helper_endpoint);
    return fs::exists(root() / "game.resume") &&
           pieces_in_resume_file(root() / "game.resume") >= 15;
  }));
  // SIGKILL gives the helper no chance to finish writing, so the resume file and data.bin are
  // whatever it had on disk at that moment.
  ASSERT_EQ(::kill(helper.pid(), SIGKILL), 0);
  const std::optional<int> status = helper.wait_status();
  ASSERT_TRUE(status.has_value());
  // WIFSIGNALED tells a kill apart from a normal exit, which would make the test meaningless.
  ASSERT_TRUE(WIFSIGNALED(*status)) << "the helper ended before it was killed";

  const int saved = pieces_in_resume_file(root() / "game.resume");
  ASSERT_GE(saved, 15);
  // At least 15 pieces were seen before the kill, and no more than 20 can exist, because that is
  // all the partial peer had.
  ASSERT_LE(saved, partial_pieces);
  Seeder seeder(root() / "game.torrent", seed_dir());
  auto client = make_client();
  client->add_file("game.torrent", u"game.resume");
  // The complete seeder is dialed directly by port, unlike seeded_client, where the seeder dials
  // the client.
  client->handle().connect_peer(lt::tcp::endpoint(lt::make_address_v4("127.0.0.1"),
                                                  static_cast<std::uint16_t>(seeder.port())));
  std::vector<AlertSeen> seen;
  ASSERT_TRUE(pump(*client, seen, finished));
  expect_same_content();
  // The same one-piece bound as in the resume test, so pieces from the killed run count as already
  // verified.
  EXPECT_LE(client->handle().status().total_payload_download,
            kTotalSize - static_cast<std::int64_t>(saved) * kPieceSize + kPieceSize);
}

TEST_F(TorrentClient, RunningExecutableIsMovedAsideAndReplaced) {
  expect_running_program_moved_aside();
}

TEST_F(TorrentClient, RunningExecutableIsMovedAsideOnTheMmapDiskBackEnd) {
  posix_disk_io_ = false;
  expect_running_program_moved_aside();
}

// The running program sits at bin/tool before the torrent is added, so the download has to replace
// a busy executable.
void TorrentClient::expect_running_program_moved_aside() {
  const fs::path tool = root() / "game" / "bin" / "tool";
  fs::create_directories(tool.parent_path());
  // The permissions make the file executable by its owner, so that BusyProgram can keep it
  // running.
  testing_support::BusyProgram program(
      tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(program.busy());
  // The old bytes are captured so they can be found again in the single file under deleteme/.
  const std::string old_program = read_file(tool);

  Seeder seeder(root() / "game.torrent", seed_dir());
  auto client = seeded_client(seeder);
  std::vector<AlertSeen> seen;
  ASSERT_TRUE(pump(*client, seen, finished));
  expect_same_content();
  EXPECT_FALSE(has_alert(seen, "file_error_alert"));
  // The program must survive the swap, since only its directory entry is replaced.
  EXPECT_TRUE(program.running()) << "the old program stopped";
  std::vector<fs::path> aside;
  // deleteme/ must hold exactly one entry, the old program.
  for (const auto& e : fs::directory_iterator(root() / "deleteme")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(read_file(aside[0]) == old_program);
}

// A file of the torrent that a running program has mapped (a loaded library) but that refuses no
// write: it is copied aside before libtorrent writes into it, so the program reads its old bytes
// to the end (no SIGBUS, no changed page), and the torrent's content lands under the name.
// On both disk back ends.
TEST_F(TorrentClient, MappedLibraryKeepsItsBytesForItsProgram) {
  expect_mapped_library_kept();
}

TEST_F(TorrentClient, MappedLibraryKeepsItsBytesForItsProgramOnTheMmapDiskBackEnd) {
  posix_disk_io_ = false;
  expect_mapped_library_kept();
}

// The library is written before the torrent is added and mapped by a reader, so the download must
// not change the pages that reader sees.
void TorrentClient::expect_mapped_library_kept() {
  const fs::path library = root() / "game" / "bin" / "tool";
  fs::create_directories(library.parent_path());
  const std::string old_library(300'000, 'L');  // longer than the torrent's file: it is cut
  write_file(library, old_library);
  // MappedReader keeps its mapping for the whole download; read_all reads the bytes through it
  // afterwards.
  testing_support::MappedReader program(library);
  ASSERT_TRUE(program.mapped());

  Seeder seeder(root() / "game.torrent", seed_dir());
  auto client = seeded_client(seeder);
  std::vector<AlertSeen> seen;
  ASSERT_TRUE(pump(*client, seen, finished));
  expect_same_content();
  const std::string bytes = program.read_all();
  // The size check catches truncation: a torrent file of 200,000 bytes written in place would cut
  // the mapping short of 300,000.
  EXPECT_EQ(bytes.size(), old_library.size()) << bytes.substr(0, 40);
  EXPECT_TRUE(bytes == old_library);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(root() / "deleteme")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  // The aside copy under deleteme/ also keeps all 300,000 'L' bytes.
  EXPECT_TRUE(read_file(aside[0]) == old_library);
}

// The status reports an error while the torrent is paused by a file error; once the page pauses
// the torrent itself, 'error' goes away but the error text stays.
TEST_F(TorrentClient, FileErrorPausesWithErrorUnlessThePageHasPaused) {
  // a folder where the torrent wants its readme file
  fs::create_directories(root() / "game" / "readme.txt" / "x");
  Seeder seeder(root() / "game.torrent", seed_dir());
  auto client = seeded_client(seeder);
  std::vector<AlertSeen> seen;
  // The loop polls status rather than alerts, because the error flag is what the page reads.
  ASSERT_TRUE(pump(*client, seen, [&](const auto&) {
    return client->status().find("'error':true") != std::string::npos;
  }));
  const std::string st = client->status();
  EXPECT_THAT(st, HasSubstr("'paused':true,'error_text':'"));
  EXPECT_THAT(st, HasSubstr("'error':true,"));
  // The file_error_alert is collected in a second loop, since it may come after the status already
  // shows the error.
  ASSERT_TRUE(pump(*client, seen, [](const auto& s) { return has_alert(s, "file_error_alert"); }));
  EXPECT_THAT(
      records_of(seen, "file_error_alert").front(),
      MatchesRegex("\\{'file':'.*readme\\.txt','error_cat':'[a-z]+','error_code':[0-9]+,\\}"));

  client->pause(true);
  EXPECT_THAT(client->status(), HasSubstr("'error_text':'"));
  // After pause(true), the error text is still reported, but 'error':true no longer is.
  EXPECT_THAT(client->status(), Not(HasSubstr("'error':true")));
}

}  // namespace

namespace {

// Another implementation seeds: aria2c, found by the client through a tracker on 127.0.0.1.
TEST_F(TorrentClient, DownloadsFromAria2cFoundThroughTracker) {
  // The test is skipped rather than failed on machines without aria2c.
  if (::access("/usr/bin/aria2c", X_OK) != 0) GTEST_SKIP() << "aria2c is not installed";
  HttpServer http;
  Tracker tracker(http);
  const fs::path seed2 = tmp_.path() / "seed2";
  // A second seed folder with its own .torrent, which names the tracker, so the client can find
  // aria2c only through that tracker.
  make_torrent(seed2, "game", kContent, root() / "tracked.torrent", kPieceSize, tracker.url());

  // A port found the same way as closed_port, free once the acceptor is closed, for aria2c to
  // listen on.
  int aria_port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    aria_port = a.local_endpoint().port();
  }
  // DHT, local peer discovery and peer exchange are off, so the tracker is the only way the two
  // sides meet; --check-integrity makes aria2c verify its copy and then seed it.
  std::vector<std::string> args = {"/usr/bin/aria2c",
                                   "--dir=" + seed2.string(),
                                   "--listen-port=" + std::to_string(aria_port),
                                   "--enable-dht=false",
                                   "--enable-dht6=false",
                                   "--bt-enable-lpd=false",
                                   "--enable-peer-exchange=false",
                                   "--check-integrity=true",
                                   "--seed-ratio=0.0",
                                   "--seed-time=2",
                                   "--summary-interval=0",
                                   "--console-log-level=error",
                                   "--quiet=true",
                                   "--bt-stop-timeout=60",
                                   (root() / "tracked.torrent").string()};
  Child aria2c(args, {}, false);
  ASSERT_TRUE(aria2c.started());
  // aria2c announces once it has checked its files
  testing_support::wait_until([&] { return tracker.announces() != 0; }, std::chrono::seconds(10));
  ASSERT_GT(tracker.announces(), 0);

  auto client = make_client();
  client->add_file("tracked.torrent", u"");
  std::vector<AlertSeen> seen;
  ASSERT_TRUE(pump(*client, seen, finished));
  expect_same_content();
  // Dots in the tracker URL are escaped so that they match only literal dots. num_peers may be 1
  // or 2, depending on what the tracker returns to the client.
  EXPECT_THAT(records_of(seen, "tracker_reply_alert"),
              ::testing::Contains(MatchesRegex(
                  "\\{'url':'" + std::regex_replace(tracker.url(), std::regex("\\."), "\\.") +
                  "','num_peers':[12],\\}")));
}

}  // namespace

namespace {

// A tracker that refuses: the failure reason reaches the record quoted.
TEST_F(TorrentClient, TrackerErrorRecordQuotesTheMessage) {
  // The tracker answers with HTTP 200 and a bencoded failure reason, so the failure comes from the
  // reply body, not from the status line.
  HttpServer http;
  http.handle("/announce", [](const std::string&, const std::string&) {
    // 14 and 10 are the byte lengths of "failure reason" and "it's down!".
    return std::pair<int, std::string>(200, "d14:failure reason10:it's down!e");
  });
  make_torrent(tmp_.path() / "seed2", "game", kContent, root() / "tracked.torrent", kPieceSize,
               http.url("/announce"));
  auto client = make_client();
  client->add_file("tracked.torrent", u"");
  std::vector<AlertSeen> seen;
  ASSERT_TRUE(
      pump(*client, seen, [](const auto& s) { return has_alert(s, "tracker_error_alert"); }));
  const AlertSeen& a = *std::find_if(
      seen.begin(), seen.end(), [](const AlertSeen& x) { return x.type == "tracker_error_alert"; });
  EXPECT_EQ(a.category, 0x11);
  // The regex wants the apostrophe written as \' inside the record's single-quoted msg, and only
  // one failure counted so far in times_in_row.
  EXPECT_THAT(a.record,
              MatchesRegex("\\{'url':'http://127\\.0\\.0\\.1:[0-9]+/announce','times_in_row':1,"
                           "'status_code':-?[0-9]+,'error_cat':'[a-z]+','error_code':[0-9]+,"
                           "'msg':'it\\\\'s down!',\\}"));
}

}  // namespace

namespace {

// A page that never calls listen_on (the one-call torrent.add does not) still announces to the
// tracker and finds its seeder there.
TEST_F(TorrentClient, FindsPeersThroughTrackerWithoutListenOn) {
  HttpServer http;
  Tracker tracker(http);
  const fs::path seed2 = tmp_.path() / "seed2";
  make_torrent(seed2, "game", kContent, root() / "tracked.torrent", kPieceSize, tracker.url());
  Seeder seeder(root() / "tracked.torrent", seed2);
  seeder.session().post_torrent_updates();  // wakes the seeder; it announces on its own
  testing_support::wait_until([&] { return tracker.announces() != 0; }, std::chrono::seconds(10));
  ASSERT_GT(tracker.announces(), 0);

  torrent::ClientImpl::Options options;
  options.listen_address = "127.0.0.1";
  // The client is built without make_client, so only the settings below are changed from a new
  // session's defaults.
  torrent::ClientImpl client(root(), 1, kAllAlerts, options);
  // uTP is off and several connections from one IP are allowed, since the client and the seeder
  // both use 127.0.0.1.
  client.set_session_option("enable_outgoing_utp", 0);
  client.set_session_option("enable_incoming_utp", 0);
  client.set_session_option("allow_multiple_connections_per_ip", 1);
  client.add_file("tracked.torrent", u"");
  std::vector<AlertSeen> seen;
  ASSERT_TRUE(pump(client, seen, finished));
  expect_same_content_in(seed2);
}

}  // namespace

namespace {

// The ports a tracker hears in announces.
class PortTracker {
 public:
  // The handler runs on the server's own thread, so the port set is guarded by the mutex that
  // ports() also takes.
  explicit PortTracker(HttpServer& http) : url_(http.url("/announce")) {
    http.handle("/announce", [this](const std::string& target, const std::string&) {
      std::smatch match;
      // Announces without a port parameter are answered but not recorded.
      if (std::regex_search(target, match, std::regex("[?&]port=([0-9]+)"))) {
        std::lock_guard<std::mutex> lock(mutex_);
        ports_.insert(std::stoi(match[1]));
      }
      // The reply sets a 5-second interval and lists no peers, which is enough for the client to
      // post a tracker_reply_alert.
      return std::pair<int, std::string>(200, "d8:intervali5e5:peers0:e");
    });
  }
  std::string url() const { return url_; }
  std::set<int> ports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_;
  }

 private:
  std::string url_;
  // mutable lets the const ports() lock it.
  mutable std::mutex mutex_;
  std::set<int> ports_;
};

// The port is free only after the acceptor closes on return; nothing holds it for the caller.
int free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Once listen_on has answered, a torrent added after it announces the asked port only: the
// provisional port of the session's start is gone by then.
TEST_F(TorrentClient, TorrentAddedAfterListenOnAnnouncesOnlyTheAskedPort) {
  HttpServer http;
  PortTracker tracker(http);
  make_torrent(tmp_.path() / "seed2", "game", kContent, root() / "tracked.torrent", kPieceSize,
               tracker.url());
  auto client = make_client();
  // The session already listens on a port before listen_on, and asked must differ from it, or the
  // check at the end would prove nothing.
  const int provisional = client->listen_port();
  const int asked = free_port();
  ASSERT_NE(provisional, asked);
  // listen_on returns only once the new port is in use, as the next check shows.
  client->listen_on(asked, asked);
  EXPECT_EQ(client->listen_port(), asked);
  client->add_file("tracked.torrent", u"");
  std::vector<AlertSeen> seen;
  ASSERT_TRUE(
      pump(*client, seen, [](const auto& s) { return has_alert(s, "tracker_reply_alert"); }));
  // Exactly one port was heard, the asked one; the provisional port must never appear in an
  // announce.
  EXPECT_EQ(tracker.ports(), std::set<int>{asked});
}

// Masks beyond the page's categories (-1 from a page) never turn on libtorrent's log alerts.
TEST_F(TorrentClient, AlertMaskKeepsToThePageCategories) {
  // Both paths are checked: a mask of -1 at session start, and a mask of -1 set through
  // set_alert_mask after starting with kAllAlerts.
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "set_alert_mask" : "session start");
    auto client = make_client(later ? kAllAlerts : -1);
    if (later) client->set_alert_mask(-1);
    client->add_file("game.torrent", u"");
    std::vector<AlertSeen> seen;
    ASSERT_TRUE(pump(*client, seen, [](const auto& s) {
      // A state_update_alert or a torrent_checked_alert shows that the session is running and
      // posting alerts.
      return has_alert(s, "state_update_alert") || has_alert(s, "torrent_checked_alert");
    }));
    client->post_status();
    ASSERT_TRUE(
        pump(*client, seen, [](const auto& s) { return has_alert(s, "state_update_alert"); }));
    for (const AlertSeen& a : seen) {
      // No collected alert type may contain log_alert, whichever way -1 was passed.
      EXPECT_EQ(a.type.find("log_alert"), std::string::npos) << a.type;
    }
  }
}

}  // namespace
