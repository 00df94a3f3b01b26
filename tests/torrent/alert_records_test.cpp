// Alert records as the page receives them, from alerts real libtorrent sessions post on
// 127.0.0.1: one run of the client through adding, tracker and web seed traffic, downloading,
// reading, renaming, moving, pausing, saving resume data and removing, and a second torrent that
// meets a file error and whose files cannot all be deleted. One table holds each kind's record
// with its fields.
#include "torrent/client_impl.hpp"
#include "torrent/fixture.hpp"

#include "common/file.hpp"

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

namespace {

namespace lt = libtorrent;
using namespace torrent_test;

// text as a pattern that matches only itself.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(".?*+^$()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string hex(const lt::sha1_hash& hash) {
  std::string out;
  char two[3];
  for (const char c : hash) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    out += two;
  }
  return out;
}

class AlertRecords : public ::testing::Test {
 protected:
  void SetUp() override { common::set_deleteme_dir(tmp_.path() / "deleteme"); }

  std::unique_ptr<torrent::ClientImpl> make_client(const fs::path& root) {
    fs::create_directories(root);
    torrent::ClientImpl::Options options;
    options.listen_address = "127.0.0.1";
    auto client = std::make_unique<torrent::ClientImpl>(root, 1, 0x1FFF, options);
    prepare_client(*client);
    return client;
  }

  // Drains alerts until one of this type has come (bounded); on failure, the records so far.
  static ::testing::AssertionResult await(torrent::Client& client, std::vector<AlertSeen>& seen,
                                          const std::string& type) {
    if (pump(client, seen, [&](const auto& s) { return has_alert(s, type); }, std::chrono::seconds(60)))
      return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "no " << type << " among:";
    for (const AlertSeen& a : seen) failure << "\n  " << a.type << " " << a.record << " " << a.message;
    return failure;
  }

  TempDir tmp_;
};

TEST_F(AlertRecords, EveryKindTheSessionsGiveCarriesItsFields) {
  HttpServer http;
  // A tracker that answers with a warning, a tracker id and no peers; scrapes and the web seed
  // find nothing.
  http.handle("/announce", [](const std::string&, const std::string&) {
    return std::make_pair(200, std::string("d8:intervali1800e5:peers0:10:tracker id5:tid-1"
                                           "15:warning message9:watch oute"));
  });
  http.serve("/scrape", 404, "no scrapes here");
  const std::string tracker = http.url("/announce");
  const std::string web_seed = http.url("/seed/");

  const fs::path seed_dir = tmp_.path() / "seed", root = tmp_.path() / "root";
  fs::create_directories(root);
  make_torrent(seed_dir, "game", {{"data.bin", 200'000}, {"readme.txt", 1000}},
               root / "game.torrent", 32 * 1024, tracker);
  const std::string info_hash = hex(lt::torrent_info((root / "game.torrent").string()).info_hashes().v1);
  Seeder seeder(root / "game.torrent", seed_dir);

  std::vector<AlertSeen> seen;
  {
    auto client = make_client(root);
    client->add_file("game.torrent", u"");
    client->handle().add_url_seed(web_seed);
    ASSERT_TRUE(await(*client, seen, "trackerid_alert"));
    ASSERT_TRUE(await(*client, seen, "url_seed_alert"));
    client->handle().remove_url_seed(web_seed);
    lt::settings_pack every_tracker;
    every_tracker.set_bool(lt::settings_pack::announce_to_all_tiers, true);
    every_tracker.set_bool(lt::settings_pack::announce_to_all_trackers, true);
    client->session().apply_settings(every_tracker);
    // A second tracker that libtorrent refuses to ask: a loopback URL whose path does not end
    // in "announce" (its SSRF rule, error 201).
    lt::announce_entry broken(http.url("/broken"));
    broken.tier = 1;
    client->handle().add_tracker(broken);
    client->handle().force_reannounce();
    ASSERT_TRUE(await(*client, seen, "tracker_error_alert"));
    client->handle().scrape_tracker(0);
    ASSERT_TRUE(await(*client, seen, "scrape_failed_alert"));

    // The seeder's port is the one its session was given at bind; the client connects out.
    client->handle().connect_peer(lt::tcp::endpoint(lt::make_address_v4("127.0.0.1"),
                                                    static_cast<std::uint16_t>(seeder.port())));
    ASSERT_TRUE(await(*client, seen, "torrent_finished_alert"));

    client->handle().read_piece(lt::piece_index_t(0));
    ASSERT_TRUE(await(*client, seen, "read_piece_alert"));
    client->handle().rename_file(lt::file_index_t(1), "game/renamed.txt");
    ASSERT_TRUE(await(*client, seen, "file_renamed_alert"));
    client->handle().rename_file(lt::file_index_t(0), "game/renamed.txt/data.bin");  // below a file
    ASSERT_TRUE(await(*client, seen, "file_rename_failed_alert"));

    write_file(tmp_.path() / "plain", "a file, not a folder");
    client->handle().move_storage((tmp_.path() / "plain" / "x").string());
    ASSERT_TRUE(await(*client, seen, "storage_moved_failed_alert"));
    client->handle().move_storage((tmp_.path() / "moved").string());
    ASSERT_TRUE(await(*client, seen, "storage_moved_alert"));

    client->handle().pause();
    ASSERT_TRUE(await(*client, seen, "torrent_paused_alert"));
    client->handle().resume();
    ASSERT_TRUE(await(*client, seen, "torrent_resumed_alert"));

    client->save_resume_data(0, u"game.resume");
    ASSERT_TRUE(await(*client, seen, "save_resume_data_alert"));
    client->post_status();
    ASSERT_TRUE(await(*client, seen, "state_update_alert"));

    client->remove();
    ASSERT_TRUE(await(*client, seen, "torrent_removed_alert"));
    ASSERT_TRUE(await(*client, seen, "peer_disconnected_alert"));

    client->abort();
  }
  {
    // A folder where the torrent wants its readme file: the first write fails.
    const fs::path other = tmp_.path() / "other";
    fs::create_directories(other / "game" / "readme.txt" / "x");
    fs::copy_file(root / "game.torrent", other / "game.torrent");
    auto client = make_client(other);
    client->add_file("game.torrent", u"");
    client->handle().connect_peer(lt::tcp::endpoint(lt::make_address_v4("127.0.0.1"),
                                                    static_cast<std::uint16_t>(seeder.port())));
    ASSERT_TRUE(await(*client, seen, "file_error_alert"));
    ASSERT_TRUE(await(*client, seen, "torrent_error_alert"));
    client->session().remove_torrent(client->handle(), lt::session::delete_files);
    ASSERT_TRUE(await(*client, seen, "torrent_delete_failed_alert"));  // the folder in the way stays
    client->abort();
  }

  const std::string url = "'url':'" + escaped(tracker) + "'";
  const std::string ip = "'ip':'127\\.0\\.0\\.1'";
  const std::string no_error = "'error_cat':'system','error_code':0";
  const struct {
    const char* type;
    std::string record;  // a pattern one record of the type matches as a whole
  } cases[] = {
      {"listen_succeeded_alert", "{'endpoint':'127\\.0\\.0\\.1','sock_type':0,}"},
      {"add_torrent_alert", "{" + no_error + ",}"},
      {"torrent_added_alert", "{}"},
      {"torrent_checked_alert", "{}"},
      {"state_changed_alert", "{'state':'downloading','prev_state':'[a-z_]+',}"},
      {"tracker_announce_alert", "{" + url + ",'event':2,}"},  // started
      {"tracker_reply_alert", "{" + url + ",'num_peers':0,}"},
      {"tracker_warning_alert", "{" + url + ",'msg':'watch out',}"},
      {"trackerid_alert", "{" + url + ",'trackerid':'tid-1',}"},
      {"tracker_error_alert", "{'url':'" + escaped(http.url("/broken")) +
                                  "','times_in_row':1,'status_code':-1,'error_cat':'libtorrent','error_code':201,'msg':'',}"},
      {"scrape_failed_alert", "{" + url + ",'msg':'[^']*',}"},
      {"url_seed_alert", "{'url':'" + escaped(web_seed) + "','msg':'[^']*',}"},
      {"peer_connect_alert", "{" + ip + ",'socket_type':1,}"},
      {"block_downloading_alert", "{" + ip + ",'peer_speedmsg':'[a-z]*','block_index':[0-9]+,'piece_index':[0-9]+,}"},
      {"block_finished_alert", "{" + ip + ",'block_index':[0-9]+,'piece_index':[0-9]+,}"},
      {"piece_finished_alert", "{'piece_index':6,}"},  // the last piece of data.bin and readme.txt
      {"file_completed_alert", "{'index':[01],}"},
      {"torrent_finished_alert", "{}"},
      {"state_changed_alert", "{'state':'seeding','prev_state':'(downloading|finished)',}"},
      {"read_piece_alert", "{" + no_error + ",'piece':0,'size':32768,}"},
      {"file_renamed_alert", "{'name':'[^']*renamed\\.txt','index':1,}"},
      {"file_rename_failed_alert", "{'index':0,'error_cat':'system','error_code':20,}"},  // ENOTDIR
      {"storage_moved_failed_alert", "{'error_cat':'system','error_code':20,}"},
      {"cache_flushed_alert", "{}"},
      {"storage_moved_alert", "{'path':'" + escaped((tmp_.path() / "moved").string()) + "',}"},
      {"torrent_paused_alert", "{}"},
      {"torrent_resumed_alert", "{}"},
      {"save_resume_data_alert", "{}"},
      {"state_update_alert", "{'status':\\[{.*'state':'seeding','progress':1,},\\],}"},
      {"torrent_removed_alert", "{'info_hash':'" + info_hash + "',}"},
      {"peer_disconnected_alert", "{" + ip + ",'error_cat':'[a-z]+','error_code':-?[0-9]+,}"},
      {"stats_alert", "{'ul_payload':[0-9]+,'ul_proto':[0-9]+,'dl_payload':[0-9]+,'dl_proto':[0-9]+,"
                      "'ul_ip':[0-9]+,'ul_dht':0,'ul_tr':[0-9]+,'dl_ip':[0-9]+,'dl_dht':0,'dl_tr':[0-9]+,'interval':[0-9]+,}"},
      {"oversized_file_alert", "{}"},  // a kind without entries of its own
      {"file_error_alert", "{'file':'[^']*/other/game/readme\\.txt','error_cat':'system','error_code':21,}"},  // EISDIR
      {"torrent_error_alert", "{'error_cat':'system','error_code':21,}"},
      {"torrent_delete_failed_alert", "{'error_cat':'system','error_code':39,'info_hash':'" + info_hash + "',}"},  // ENOTEMPTY
  };
  for (const auto& c : cases) {
    std::string pattern;  // the braces of the table are the record's own
    for (const char ch : c.record) {
      if (ch == '{' || ch == '}') pattern += '\\';
      pattern += ch;
    }
    const auto records = records_of(seen, c.type);
    EXPECT_THAT(records, ::testing::Contains(::testing::MatchesRegex(pattern)))
        << c.type << " (" << records.size() << " seen)";
  }
}

}  // namespace
