// The "api" message (render side -> UI side) and the signature table the render side checks
// calls against.
//
// A message is the function's JS name, the call id (-1 for `noresult`) and the function's
// arguments in declaration order. Strings are UTF-8 and may contain NUL bytes. encode/decode
// give a byte string to carry in an engine message (send it as GVariant "ay", never "s":
// "s" cuts at a NUL). decode never trusts its input: malformed bytes give false.
//
// The render process gets the signature table from the UI process at start-up
// (encode_signatures / decode_signatures) together with the prelude text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bridge {

// How the stub returns and where the handler runs.
//   sync:     promise; handler on the UI thread during dispatch
//   async:    promise; handler on "bg_thread"; the completion is posted back to the UI thread
//   noresult: already resolved promise; handler on the UI thread; failures go to the console
enum class CallKind : std::uint8_t { sync = 0, async = 1, noresult = 2 };

// Argument types a page function may take (C++ types: std::string or std::u16string, int,
// double, bool, std::vector<std::string>).
enum class ArgType : std::uint8_t {
  string = 0,
  integer = 1,
  number = 2,
  boolean = 3,
  string_list = 4
};

// One argument value. The UI side reads it leniently: a value of another type than declared,
// or a missing one, reads as "", 0, 0.0, false or an empty list.
using ApiValue = std::variant<std::string, int, double, bool, std::vector<std::string>>;
using ApiArgs = std::vector<ApiValue>;

struct ApiMessage {
  std::string name;  // "file.download_to"
  int call_id = -1;
  ApiArgs args;  // the function's arguments (message indexes 2 and on)
};

// The engine message name.
inline constexpr std::string_view kApiMessageName = "api";

std::string encode_message(const ApiMessage& message);
bool decode_message(std::string_view bytes, ApiMessage& message);

// What the render side needs of one function entry.
struct Signature {
  std::string name;
  CallKind kind = CallKind::sync;
  std::vector<ArgType> args;
  bool operator==(const Signature&) const = default;
};
using SignatureTable = std::vector<Signature>;  // registry order, declaration order

std::string encode_signatures(const SignatureTable& table);
bool decode_signatures(std::string_view text, SignatureTable& table);

}  // namespace bridge
