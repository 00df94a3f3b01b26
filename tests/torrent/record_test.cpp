// The record text: quoting, number forms and entry layout.
#include "torrent/record.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <libtorrent/torrent_status.hpp>

#include <cerrno>

namespace {

using torrent::Record;

// quote wraps text in single quotes and backslash-escapes only quote, double quote, backslash and
// \b \t \n \f \r; NUL, other control bytes, UTF-8 bytes and '</script>' pass through as they are.
TEST(RecordQuote, EscapesExactlyTheListedCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "''"},
      {"plain text", "'plain text'"},
      {"it's", "'it\\'s'"},
      {"say \"hi\"", "'say \\\"hi\\\"'"},
      {"C:\\games\\x", "'C:\\\\games\\\\x'"},
      {"a\bb\tc\nd\fe\rf", "'a\\bb\\tc\\nd\\fe\\rf'"},
      {std::string("nul\0x", 5), std::string("'nul\0x'", 7)},  // other bytes unchanged
      {"\x01\x7f\xc3\xa9", "'\x01\x7f\xc3\xa9'"},
      {"</script>", "'</script>'"},
  };
  for (const Case& c : cases) EXPECT_EQ(torrent::quote(c.in), c.out) << c.in;
}

// Every entry is followed by a comma, the last one included, while an empty record is just "{}";
// the setters return the record so calls chain.
TEST(RecordText, EmptyRecordAndTrailingComma) {
  EXPECT_EQ(Record().text(), "{}");
  Record r;
  r.boolean("finished").integer("n", -5).string("s", "x");
  EXPECT_EQ(r.text(), "{'finished':true,'n':-5,'s':'x',}");
}

// The expected texts follow %g-style formatting: 0.9999999 rounds to "1", 0.123456789 to
// "0.123457", and very small or large values switch to exponent form such as "1e-06".
TEST(RecordText, RealHasSixSignificantDigits) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{0.0, "0"},       {1.0, "1"},
                        {0.25, "0.25"},   {1.0 / 3, "0.333333"},
                        {0.9999999, "1"}, {0.123456789, "0.123457"},
                        {1e-6, "1e-06"},  {123456789.0, "1.23457e+08"}};
  for (const Case& c : cases) {
    Record r;
    r.real("progress", c.value);
    EXPECT_EQ(r.text(), std::string("{'progress':") + c.text + ",}") << c.value;
  }
}

TEST(RecordText, IntegersKeepSixtyFourBits) {
  Record r;
  // 5'000'000'000 does not fit in 32 bits, so a narrower conversion would show a different number.
  r.integer("dl_total", 5'000'000'000LL);
  EXPECT_EQ(r.text(), "{'dl_total':5000000000,}");
}

TEST(RecordText, AddressWithoutPort) {
  Record r;
  r.address("ip", boost::asio::ip::make_address("10.0.0.5"))
      .address("v6", boost::asio::ip::make_address("::1"));
  // Addresses are written without a port, and IPv6 without brackets.
  EXPECT_EQ(r.text(), "{'ip':'10.0.0.5','v6':'::1',}");
}

TEST(RecordText, HashAsLowerCaseHex) {
  unsigned char sha1[20];
  // Byte i is i*13+0xa0 modulo 256: i=0 gives a0, i=1 gives ad, and i=8 wraps 264 to 08, matching
  // the expected hex.
  for (int i = 0; i < 20; ++i) sha1[i] = static_cast<unsigned char>(i * 13 + 0xa0);
  Record r;
  r.hash("info_hash", sha1);
  EXPECT_EQ(r.text(), "{'info_hash':'a0adbac7d4e1eefb0815222f3c495663707d8a97',}");
}

TEST(RecordText, ErrorRequestAndState) {
  Record r;
  r.error(boost::system::error_code(ENOENT, boost::system::system_category()))
      .request("request", 3, 16384, 16384)
      .state("state", 3)
      .state("prev_state", 8);
  // error writes two entries, category name and number; request writes its three integers as an
  // array; a state number with no name is written as 'UNKNOWN'.
  EXPECT_EQ(r.text(),
            "{'error_cat':'system','error_code':2,'request':[3,16384,16384],"
            "'state':'downloading','prev_state':'UNKNOWN',}");
}

// The page sees libtorrent's state numbers by the names libtorrent gives them; 0 and 6 keep the
// names of the states libtorrent no longer enters.
TEST(RecordText, StateNames) {
  using lt::torrent_status;
  const struct {
    int state;
    const char* name;
  } cases[] = {
      {0, "queued_for_checking"},
      {torrent_status::checking_files, "checking_files"},
      {torrent_status::downloading_metadata, "downloading_metadata"},
      {torrent_status::downloading, "downloading"},
      {torrent_status::finished, "finished"},
      {torrent_status::seeding, "seeding"},
      {6, "allocating"},
      {torrent_status::checking_resume_data, "checking_resume_data"},
      {torrent_status::checking_resume_data + 1, "UNKNOWN"},
      {-1, "UNKNOWN"},
      {1 << 20, "UNKNOWN"},
  };
  // Numbers just past the last named state, negative numbers and large values all map to
  // "UNKNOWN".
  for (const auto& c : cases) EXPECT_STREQ(torrent::state_name(c.state), c.name) << c.state;
}

}  // namespace
