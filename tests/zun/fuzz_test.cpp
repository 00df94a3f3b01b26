// Robustness against outside input beyond the fuzz targets' replays (fuzz/): mutated command
// texts reach exactly the handler they name, and an oversized frame is refused on its header.
#include "zun/helpers.hpp"
#include "zun/launcher.hpp"
#include "zun/log_lines.hpp"
#include "zun/transport.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

// Applies 1 to 8 edits, each one chosen at random: overwrite a byte, erase up to 16 bytes, insert
// a token, or insert a copy of up to 32 bytes taken from the string itself.
std::string mutate(std::string s, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  static const std::string tokens[] = {"<",
                                       ">",
                                       "/",
                                       "<server>",
                                       "</server>",
                                       "&",
                                       "&amp;",
                                       "\"",
                                       "<![CDATA[",
                                       "]]>",
                                       "<!DOCTYPE x>",
                                       "\xFF",
                                       "\0",
                                       "0x",
                                       "<ip>",
                                       "</ip>",
                                       "-",
                                       "|",
                                       ","};
  for (int i = 0; i < edits; ++i) {
    // On an empty string at is 0, which avoids a modulo by zero and keeps the insert position in
    // range; only the token insert then changes the string.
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
        // substr with a start below size() cuts its length at the end of the string, so the copy
        // never throws.
        if (!s.empty()) s.insert(at, s.substr(rng() % s.size(), rng() % 32));
    }
  }
  return s;
}

TEST(ZunFuzz, CommandTextsNeverReachAnUnknownHandler) {
  zun_test::LogLines quiet;
  // The fixed seed 7 replays the same 5000 texts on every run, so a failing text can be
  // reproduced.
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
    // The expected name is recomputed the parser's way: the text before the first bar, the text
    // after it when the bar comes first, or the whole text when there is no bar.
    const std::size_t bar = text.find('|');
    const std::string name = bar == std::string::npos ? text
                             : bar == 0               ? text.substr(1)
                                                      : text.substr(0, bar);
    // ASSERT stops at the first text that reaches the wrong number of handlers, and prints that
    // text.
    ASSERT_EQ(calls - before, (name == "login" || name == "execute") ? 1 : 0) << text;
  }
}

TEST(ZunFuzz, OversizedFramesAreRefusedBeforeTheirPayload) {
  zun::FrameReader reader;
  std::string header;
  // The header holds kind 1, seq 1, id 5, and a size one past kMaxFramePayload. No payload bytes
  // follow, so bad can come only from the size in the header.
  zun::put_u32(header, 1);
  zun::put_u32(header, 1);
  zun::put_u32(header, 5);
  zun::put_u32(header, zun::kMaxFramePayload + 1);
  reader.append(header.data(), header.size());
  zun::FrameHeader h;
  std::string payload;
  EXPECT_EQ(reader.next(h, payload), zun::FrameReader::Status::bad);
}

}  // namespace
