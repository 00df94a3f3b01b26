// Fuzz target: the render side of a page call: the signature table as the UI process sends it
// (decode_signatures) and the check and packing of a call against it (pack_api_call). Whatever is
// packed must survive the message's encode/decode round trip.
// Input: the signature table text, a NUL byte, the native function name, a NUL byte, then the
// script values, each a NUL-terminated text (read as string, number, boolean or a list split at
// ',').
#include "bridge/message.hpp"
#include "bridge/render.hpp"
#include "fuzz_support.hpp"

#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

// A script value read from text, with conversions close to JavaScript's.
class TextValue : public bridge::ScriptValue {
 public:
  explicit TextValue(std::string text) : text_(std::move(text)) {}
  std::string to_string() const override { return text_; }
  int to_int() const override {
    const double d = to_double();
    if (!std::isfinite(d)) return 0;
    return static_cast<int>(static_cast<std::int64_t>(std::fmod(std::trunc(d), 4294967296.0)));
  }
  double to_double() const override { return std::strtod(text_.c_str(), nullptr); }
  bool to_bool() const override { return !text_.empty(); }
  std::vector<std::string> to_string_list() const override {
    std::vector<std::string> list;
    if (text_.empty() || text_.front() != '[') return list;
    std::size_t start = 1;
    for (;;) {
      const std::size_t comma = text_.find(',', start);
      list.push_back(text_.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return list;
  }

 private:
  std::string text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string_view table_text = in.until_nul();
  bridge::SignatureTable table;
  if (!bridge::decode_signatures(table_text, table)) {
    if (!table.empty()) std::abort();  // a refused table leaves the output alone
  } else if (bridge::encode_signatures(table) != table_text) {
    std::abort();  // what is accepted is exactly what the encoder writes
  }
  const std::string native(in.until_nul());
  std::vector<std::unique_ptr<TextValue>> values;
  std::vector<const bridge::ScriptValue*> args;
  while (!in.empty() && values.size() < 64) {
    values.push_back(std::make_unique<TextValue>(std::string(in.until_nul())));
    args.push_back(values.back().get());
  }

  bridge::ApiMessage message;
  std::string exception;
  if (bridge::pack_api_call(native, args, table, message, exception)) {
    if (!exception.empty()) std::abort();
    const std::string encoded = bridge::encode_message(message);
    bridge::ApiMessage decoded;
    if (!bridge::decode_message(encoded, decoded)) std::abort();
    if (bridge::encode_message(decoded) != encoded) std::abort();
  } else if (exception.empty()) {
    std::abort();  // a refused call always has its exception text
  }
  return 0;
}
