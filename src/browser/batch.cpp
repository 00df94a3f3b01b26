/*
 * Writes and reads the little-endian call and answer records of one batch. Writers append fields
 * in a fixed order. Readers consume fields from the front of a string_view and return false as
 * soon as a field does not fit in what remains.
 */
#include "browser/batch.hpp"

namespace browser {
namespace {

// Writes the low bytes, least significant first: a value of 0x0102 with bytes 2 gives 0x02, then
// 0x01.
void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_text(std::string& out, std::string_view text) {
  put(out, text.size(), 4);
  out.append(text);
}

// On short input it returns false and leaves in untouched.
bool get(std::string_view& in, std::uint64_t& value, int bytes) {
  if (in.size() < static_cast<std::size_t>(bytes)) return false;
  value = 0;
  for (int i = 0; i < bytes; ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(bytes);
  return true;
}

bool get_text(std::string_view& in, std::string_view& text) {
  std::uint64_t size = 0;
  // The length is compared with what remains, so a length larger than the rest of the batch fails
  // instead of reading past it.
  if (!get(in, size, 4) || in.size() < size) return false;
  text = in.substr(0, size);
  in.remove_prefix(size);
  return true;
}

}  // namespace

void append_call(std::string& out, const CallRecord& call) {
  put(out, call.frame_id, 8);
  put(out, call.main_frame ? 1 : 0, 1);
  put_text(out, call.origin);
  put_text(out, call.uri);
  put_text(out, call.body);
  put(out, call.number, 8);
}

bool next_call(std::string_view& in, CallRecord& call) {
  std::uint64_t main = 0;
  // The comma expression stores the flag and yields true so the chain goes on; any nonzero byte
  // means main frame. A failure part-way leaves in advanced past the fields already read, and call
  // partly filled.
  return get(in, call.frame_id, 8) && get(in, main, 1) && (call.main_frame = main != 0, true) &&
         get_text(in, call.origin) && get_text(in, call.uri) && get_text(in, call.body) &&
         get(in, call.number, 8);
}

void append_answer(std::string& out, std::uint64_t number, std::string_view script) {
  put(out, number, 8);
  put_text(out, script);
}

bool next_answer(std::string_view& in, AnswerRecord& answer) {
  return get(in, answer.number, 8) && get_text(in, answer.script);
}

}  // namespace browser
