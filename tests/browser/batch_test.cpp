/*
 * Checks the batch record format. append_call and append_answer add records to a byte string.
 * next_call and next_answer read them back in order from a string_view they advance, returning
 * false when no complete record is left. The tests cover round trips with arbitrary bytes, every
 * truncated prefix, and a stated length that runs past the end.
 */
#include "browser/batch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace browser {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// The body has an embedded NUL kept by the sv literal, and the second record holds the largest
// frame id and empty texts. Both round trips hold only if fields are delimited by length, not by
// terminators.
TEST(Batch, CallsRoundTripWithAnyBytes) {
  std::string batch;
  append_call(batch, {7, true, "http://127.0.0.1:8080", "http://127.0.0.1:8080/a?b", "x\0y"sv, 1});
  append_call(batch, {~0ull, false, "", "", "", 0});
  std::string_view in = batch;
  CallRecord call;
  ASSERT_TRUE(next_call(in, call));
  EXPECT_EQ(call.frame_id, 7u);
  EXPECT_TRUE(call.main_frame);
  EXPECT_EQ(call.origin, "http://127.0.0.1:8080");
  EXPECT_EQ(call.uri, "http://127.0.0.1:8080/a?b");
  EXPECT_EQ(call.body, "x\0y"sv);
  EXPECT_EQ(call.number, 1u);
  ASSERT_TRUE(next_call(in, call));
  EXPECT_EQ(call.frame_id, ~0ull);
  EXPECT_FALSE(call.main_frame);
  EXPECT_TRUE(call.body.empty());
  EXPECT_EQ(call.number, 0u);
  // Once the last record is read, next_call returns false and the view is empty, every byte
  // consumed.
  EXPECT_FALSE(next_call(in, call));
  EXPECT_TRUE(in.empty());
}

TEST(Batch, AnswersRoundTrip) {
  std::string batch;
  append_answer(batch, 3, "launcher._end_call(0,\"a\",undefined)");
  append_answer(batch, 4, "");
  std::string_view in = batch;
  AnswerRecord answer;
  ASSERT_TRUE(next_answer(in, answer));
  EXPECT_EQ(answer.number, 3u);
  EXPECT_EQ(answer.script, "launcher._end_call(0,\"a\",undefined)");
  ASSERT_TRUE(next_answer(in, answer));
  EXPECT_EQ(answer.number, 4u);
  EXPECT_EQ(answer.script, "");
  EXPECT_FALSE(next_answer(in, answer));
}

// Every prefix shorter than the whole record, the empty one included, must be refused, so a
// partial record is never accepted.
TEST(Batch, EveryTruncationOfARecordIsRefused) {
  std::string call_batch;
  append_call(call_batch, {1, false, "origin", "uri", "body", 2});
  for (std::size_t n = 0; n < call_batch.size(); ++n) {
    std::string_view in(call_batch.data(), n);
    CallRecord call;
    EXPECT_FALSE(next_call(in, call)) << n;
  }
  std::string answer_batch;
  append_answer(answer_batch, 9, "script");
  for (std::size_t n = 0; n < answer_batch.size(); ++n) {
    std::string_view in(answer_batch.data(), n);
    AnswerRecord answer;
    EXPECT_FALSE(next_answer(in, answer)) << n;
  }
}

TEST(Batch, LengthsBeyondTheEndAreRefused) {
  // Number 1, then a text length of 0xFFFFFFFF with only three bytes behind it.
  const std::string bytes =
      "\x01\0\0\0\0\0\0\0\xFF\xFF\xFF\xFF"
      "abc"s;
  std::string_view in = bytes;
  AnswerRecord answer;
  // The stated length is far more than the three bytes left, so the reader must refuse instead of
  // reading past the end.
  EXPECT_FALSE(next_answer(in, answer));
}

}  // namespace
}  // namespace browser
