// The "api" message bytes and the signature table text.
#include "bridge/message.hpp"

#include <gtest/gtest.h>

using namespace bridge;

namespace {

// Covers each argument kind the encoder handles: a string with an embedded NUL, a negative int, a
// double, both bool values, a list holding an empty element, and an empty list.
ApiMessage sample() {
  ApiMessage m;
  m.name = "file.download_to";
  m.call_id = 7;
  m.args = {std::string("a\0b", 3),    -5, 2.5, true, std::vector<std::string>{"x", "", "z"}, false,
            std::vector<std::string>{}};
  return m;
}

// Compares name, call id and arguments field by field, the three parts a message carries through
// encode and decode.
bool same(const ApiMessage& a, const ApiMessage& b) {
  return a.name == b.name && a.call_id == b.call_id && a.args == b.args;
}

TEST(ApiMessageBytes, RoundTripKeepsEveryTypeAndNul) {
  ApiMessage in = sample(), out;
  ASSERT_TRUE(decode_message(encode_message(in), out));
  EXPECT_TRUE(same(in, out));

  // A noresult-style message, with id -1 and no arguments, must also survive. Decoding it into
  // `out`, which already holds the sample, passes only if decode replaces the earlier contents
  // rather than appending to them.
  ApiMessage noresult{"test.bug1", -1, {}};
  ASSERT_TRUE(decode_message(encode_message(noresult), out));
  EXPECT_TRUE(same(noresult, out));
}

TEST(ApiMessageBytes, EveryTruncationAndTrailingByteIsRefused) {
  const std::string bytes = encode_message(sample());
  ApiMessage out;
  // Every proper prefix must be refused, from the empty string up to one byte short, so no read
  // may run past the end of the buffer.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(decode_message(bytes.substr(0, n), out)) << n;
  // A single extra byte after a complete message is refused as well, so decoding must consume the
  // bytes exactly.
  EXPECT_FALSE(decode_message(bytes + "x", out));
}

// Each input claims a length, count or tag that the bytes after it cannot satisfy, and decode must
// refuse it instead of trusting the header.
TEST(ApiMessageBytes, HostileCountsAndTagsAreRefused) {
  ApiMessage out;
  // name length far beyond the buffer
  EXPECT_FALSE(decode_message(std::string("\xFF\xFF\xFF\xFF", 4), out));
  // empty name, id 0, 0x7FFFFFFF arguments
  EXPECT_FALSE(decode_message(std::string("\0\0\0\0\0\0\0\0\xFF\xFF\xFF\x7F", 12), out));
  // one argument with an unknown tag
  EXPECT_FALSE(decode_message(std::string("\0\0\0\0\0\0\0\0\1\0\0\0\x09", 13), out));
  // a list claiming 2^32-1 elements
  EXPECT_FALSE(
      decode_message(std::string("\0\0\0\0\0\0\0\0\1\0\0\0\x04\xFF\xFF\xFF\xFF", 17), out));
  // a bool that is neither 0 nor 1
  EXPECT_FALSE(decode_message(std::string("\0\0\0\0\0\0\0\0\1\0\0\0\x03\x02", 14), out));
}

TEST(SignatureText, RoundTripAndRefusals) {
  // Uses the sync, async and noresult kinds and every argument type these tests use, so the round
  // trip checks each of their text codes.
  SignatureTable table = {
      {"os_id", CallKind::sync, {}},
      {"file.write", CallKind::async, {ArgType::string, ArgType::string}},
      {"wnd.set_notify_icon_menu", CallKind::noresult, {ArgType::string_list}},
      {"torrent.set_session_option", CallKind::async, {ArgType::string, ArgType::number}},
      {"wnd.moveTo", CallKind::noresult, {ArgType::integer, ArgType::integer}},
      {"torrent.pause", CallKind::async, {ArgType::boolean}},
  };
  SignatureTable back;
  ASSERT_TRUE(decode_signatures(encode_signatures(table), back));
  EXPECT_EQ(back, table);
  // Empty text is valid and yields an empty table.
  ASSERT_TRUE(decode_signatures("", back));
  EXPECT_TRUE(back.empty());

  // Each text is a signature line with one defect: no final newline, a kind out of range, an empty
  // name, an unexpected type character, missing fields, or extra characters after the kind.
  for (const char* bad :
       {"os_id\t0\t", "os_id\t3\t\n", "\t0\t\n", "os_id\t0\tx\n", "os_id\n", "os_id\t0s\n"}) {
    SignatureTable t;
    EXPECT_FALSE(decode_signatures(bad, t)) << bad;
  }
}

}  // namespace
