/*
 * Serializes ApiMessage into a length-prefixed binary form and the signature table into
 * tab-separated text, and parses both back. A message is its name, call id and argument count,
 * then a one-byte tag and a payload for each argument. Reader checks the remaining length before
 * every read, so short, extra or mistagged input makes decode return false without touching the
 * output.
 */
#include "bridge/message.hpp"

#include <cstring>

namespace bridge {

namespace {

// Tag values are part of the wire format; decode rejects any other byte.
enum Tag : std::uint8_t { tag_string = 0, tag_int = 1, tag_double = 2, tag_bool = 3, tag_list = 4 };

// Numbers go little-endian, as many bytes as their type has (std::uint32_t, std::uint64_t).
template <class T>
void put_uint(std::string& out, T v) {
  // Example: the uint32 5 becomes 05 00 00 00.
  for (std::size_t i = 0; i < sizeof v; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_str(std::string& out, std::string_view s) {
  put_uint(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = static_cast<std::uint8_t>(bytes_[pos_++]);
    return true;
  }
  template <class T>
  bool uint(T& v) {
    if (left() < sizeof v) return false;
    v = 0;
    for (std::size_t i = 0; i < sizeof v; ++i)
      v |= static_cast<T>(static_cast<unsigned char>(bytes_[pos_++])) << (8 * i);
    return true;
  }
  bool str(std::string& s) {
    std::uint32_t n;
    // The length is checked against what is left before copying, so an oversized length simply
    // fails.
    if (!uint(n) || left() < n) return false;
    s.assign(bytes_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  std::size_t left() const { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

constexpr char kTypeLetters[] = "sidbl";

}  // namespace

std::string encode_message(const ApiMessage& message) {
  std::string out;
  put_str(out, message.name);
  // A noresult id of -1 goes out as FF FF FF FF and decodes back to -1.
  put_uint(out, static_cast<std::uint32_t>(message.call_id));
  put_uint(out, static_cast<std::uint32_t>(message.args.size()));
  for (const ApiValue& v : message.args) {
    if (auto s = std::get_if<std::string>(&v)) {
      out += static_cast<char>(tag_string);
      put_str(out, *s);
    } else if (auto i = std::get_if<int>(&v)) {
      out += static_cast<char>(tag_int);
      put_uint(out, static_cast<std::uint32_t>(*i));
    } else if (auto d = std::get_if<double>(&v)) {
      out += static_cast<char>(tag_double);
      std::uint64_t bits;
      // The double's raw bits are copied, so NaN and -0.0 survive the round trip.
      std::memcpy(&bits, d, sizeof bits);
      put_uint(out, bits);
    } else if (auto b = std::get_if<bool>(&v)) {
      out += static_cast<char>(tag_bool);
      out += static_cast<char>(*b ? 1 : 0);
    } else if (auto l = std::get_if<std::vector<std::string>>(&v)) {
      out += static_cast<char>(tag_list);
      put_uint(out, static_cast<std::uint32_t>(l->size()));
      for (const auto& s : *l) put_str(out, s);
    }
  }
  return out;
}

bool decode_message(std::string_view bytes, ApiMessage& message) {
  Reader r(bytes);
  ApiMessage m;
  std::uint32_t id, argc;
  if (!r.str(m.name) || !r.uint(id) || !r.uint(argc)) return false;
  m.call_id = static_cast<int>(id);
  // Rejects a huge count before any parsing: for example, argc 1000 with 10 bytes left fails here.
  if (argc > r.left()) return false;  // every argument takes at least one byte
  for (std::uint32_t a = 0; a < argc; ++a) {
    std::uint8_t tag;
    if (!r.u8(tag)) return false;
    switch (tag) {
      case tag_string: {
        std::string s;
        if (!r.str(s)) return false;
        m.args.emplace_back(std::move(s));
        break;
      }
      case tag_int: {
        std::uint32_t v;
        if (!r.uint(v)) return false;
        m.args.emplace_back(static_cast<int>(v));
        break;
      }
      case tag_double: {
        std::uint64_t bits;
        if (!r.uint(bits)) return false;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        m.args.emplace_back(d);
        break;
      }
      case tag_bool: {
        std::uint8_t b;
        // Only 0 and 1 are valid; any other byte fails instead of reading as true.
        if (!r.u8(b) || b > 1) return false;
        m.args.emplace_back(b == 1);
        break;
      }
      case tag_list: {
        std::uint32_t n;
        // Bounds n before the vector is sized: with 12 bytes left, at most 3 elements can fit.
        if (!r.uint(n) || n > r.left() / 4) return false;  // each element has a 4-byte length
        std::vector<std::string> list(n);
        for (auto& s : list)
          if (!r.str(s)) return false;
        m.args.emplace_back(std::move(list));
        break;
      }
      default:
        return false;
    }
  }
  // Trailing bytes also fail, and message is assigned only after a full parse.
  if (r.left() != 0) return false;
  message = std::move(m);
  return true;
}

// One line per function: "<name>\t<kind digit>\t<type letters>\n".
std::string encode_signatures(const SignatureTable& table) {
  std::string out;
  for (const Signature& s : table) {
    out += s.name;
    out += '\t';
    out += static_cast<char>('0' + static_cast<int>(s.kind));
    out += '\t';
    // Example: an async function file.x taking (string, integer) gives the line file.x, tab, 1,
    // tab, si, newline.
    for (ArgType t : s.args) out += kTypeLetters[static_cast<int>(t)];
    out += '\n';
  }
  return out;
}

bool decode_signatures(std::string_view text, SignatureTable& table) {
  SignatureTable result;
  while (!text.empty()) {
    auto eol = text.find('\n');
    if (eol == std::string_view::npos) return false;
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    auto tab1 = line.find('\t');
    // Requires a non-empty name, exactly one kind character and a second tab; an empty argument
    // list leaves nothing after that tab.
    if (tab1 == std::string_view::npos || tab1 == 0 || line.size() < tab1 + 3 ||
        line[tab1 + 2] != '\t')
      return false;
    Signature s;
    s.name = std::string(line.substr(0, tab1));
    char kind = line[tab1 + 1];
    if (kind < '0' || kind > '2') return false;
    s.kind = static_cast<CallKind>(kind - '0');
    for (char c : line.substr(tab1 + 3)) {
      const char* p = std::strchr(kTypeLetters, c);
      // strchr also finds the string's terminator, so a NUL byte would map to index 5; it is
      // rejected explicitly.
      if (!p || c == '\0') return false;
      s.args.push_back(static_cast<ArgType>(p - kTypeLetters));
    }
    result.push_back(std::move(s));
  }
  table = std::move(result);
  return true;
}

}  // namespace bridge
