// Robustness against outside input: random mutations (fixed seed) of server-list documents,
// command texts and game frames. Nothing may crash; results stay within their documented sets.
#include "zun/helpers.hpp"
#include "zun/launcher.hpp"
#include "zun/log_lines.hpp"
#include "zun/server_list.hpp"
#include "zun/transport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace {

std::string mutate(std::string s, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  static const std::string tokens[] = {"<", ">", "/", "<server>", "</server>", "&", "&amp;", "\"",
                                       "<![CDATA[", "]]>", "<!DOCTYPE x>", "\xFF", "\0", "0x",
                                       "<ip>", "</ip>", "-", "|", ","};
  for (int i = 0; i < edits; ++i) {
    const std::size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 4) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(rng());
        break;
      case 1:
        if (!s.empty()) s.erase(at, 1 + rng() % 16);
        break;
      case 2: {
        const std::string& t = tokens[rng() % std::size(tokens)];
        s.insert(at, t);
        break;
      }
      default:
        if (!s.empty()) s.insert(at, s.substr(rng() % s.size(), rng() % 32));
    }
  }
  return s;
}

std::string read_file(const std::string& name) {
  std::ifstream in(zun_test::data_dir() + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ZunFuzz, ServerListParserSurvivesMutatedDocuments) {
  zun_test::LogLines quiet;
  std::mt19937 rng(20261213);
  const std::string seeds[] = {read_file("valid.xml"), read_file("unknown.xml"),
                               read_file("empty_tag.xml")};
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = mutate(seeds[i % 3], rng);
    std::vector<zun::ServerEnt> servers;
    const int r = zun::parse_server_list(doc, servers);
    ASSERT_TRUE(r == 0 || r == 2 || r == 3) << r;
    if (r == 0) {
      ASSERT_FALSE(servers.empty());
      zun::ServerList list;
      list.servers = servers;
      list.fetched_at = list.clock();
      proto_ServerList::ServerList message;
      ASSERT_TRUE(message.ParsePartialFromString(
          list.build_arbiter(static_cast<int>(rng() % 6), false, [&] { return mutate("3|1,2|4,5|", rng); })));
      ASSERT_EQ(message.servers_size(), static_cast<int>(servers.size()));
    } else {
      ASSERT_TRUE(servers.empty());
    }
  }
}

TEST(ZunFuzz, CommandTextsNeverReachAnUnknownHandler) {
  zun_test::LogLines quiet;
  std::mt19937 rng(7);
  zun::CLauncher launcher(nullptr, nullptr);
  int calls = 0;
  launcher.command_table["login"] = [&](const std::string&) { ++calls; };
  launcher.command_table["execute"] = [&](const std::string&) { ++calls; };
  const std::string seeds[] = {"login|abc", "execute|en", "|login", "execute"};
  for (int i = 0; i < 5000; ++i) {
    const std::string text = mutate(seeds[i % 4], rng);
    const int before = calls;
    launcher.dispatch(text);
    const std::size_t bar = text.find('|');
    const std::string name = bar == std::string::npos ? text : bar == 0 ? text.substr(1) : text.substr(0, bar);
    ASSERT_EQ(calls - before, (name == "login" || name == "execute") ? 1 : 0) << text;
  }
}

TEST(ZunFuzz, FrameReaderHandsOutOnlyWholeFramesOrRefuses) {
  std::mt19937 rng(99);
  for (int i = 0; i < 2000; ++i) {
    std::string stream;
    for (int k = 0; k < 4; ++k) {
      stream += zun::encode_frame(1 + rng() % 2, rng(), rng() % 1100, std::string(rng() % 40, 'x'));
    }
    stream = mutate(stream, rng);
    zun::FrameReader reader;
    // Feed in random slices.
    std::size_t pos = 0;
    bool bad = false;
    std::size_t taken = 0;
    while (pos < stream.size() && !bad) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 24, stream.size() - pos);
      reader.append(stream.data() + pos, n);
      pos += n;
      zun::FrameHeader h;
      std::string payload;
      for (;;) {
        const auto status = reader.next(h, payload);
        if (status == zun::FrameReader::Status::need_more) break;
        if (status == zun::FrameReader::Status::bad) {
          bad = true;
          break;
        }
        ASSERT_TRUE(h.kind == 1 || h.kind == 2);
        ASSERT_EQ(payload.size(), h.size);
        taken += zun::frame_header_size + h.size;
      }
    }
    if (!bad) {
      ASSERT_EQ(taken + reader.buffered(), stream.size());
    }
  }
}

TEST(ZunFuzz, OversizedFramesAreRefusedBeforeTheirPayload) {
  zun::FrameReader reader;
  std::string header;
  zun::put_u32(header, 1);
  zun::put_u32(header, 1);
  zun::put_u32(header, 5);
  zun::put_u32(header, zun::max_frame_payload + 1);
  reader.append(header.data(), header.size());
  zun::FrameHeader h;
  std::string payload;
  EXPECT_EQ(reader.next(h, payload), zun::FrameReader::Status::bad);
}

}  // namespace
