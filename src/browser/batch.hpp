// The byte layout of the batches between the web extension and the UI process: the calls of one
// page (web process -> UI) and the answers to them (UI -> web process), each batch carried as one
// GVariant "ay". (An array of GVariant tuples costs the reader time quadratic in its length.)
//
// Numbers are little-endian; a text is a 32-bit length and its bytes.
//   call:   frame id u64, main frame u8, origin, URI, encoded call, call number u64
//   answer: call number u64, script
// Readers never trust the bytes: a short or malformed record ends the batch (false).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace browser {

struct CallRecord {
  std::uint64_t frame_id = 0;
  bool main_frame = false;
  std::string_view origin;
  std::string_view uri;
  std::string_view body;     // bridge::encode_message
  std::uint64_t number = 0;  // 0: no answer expected
};

struct AnswerRecord {
  std::uint64_t number = 0;
  std::string_view script;
};

void append_call(std::string& out, const CallRecord& call);
// Reads the next record from in (advancing it); the views point into in's bytes.
bool next_call(std::string_view& in, CallRecord& call);

void append_answer(std::string& out, std::uint64_t number, std::string_view script);
bool next_answer(std::string_view& in, AnswerRecord& answer);

}  // namespace browser
