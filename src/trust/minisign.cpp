/*
 * Reads, writes, makes and checks minisign keys and signatures with OpenSSL, byte for byte in the
 * layouts the header describes. Each format is a fixed-size raw record behind a two-letter tag.
 * The strict base64 pair below turns it into text, and lines() splits that text into lines.
 * Parsing slices fields out of the decoded bytes at fixed offsets, and writing lays them back at
 * the same offsets. sign() and verify() both work on a BLAKE2b-512 prehash and compute the global
 * signature over the same bytes: the signature followed by the trusted comment. Every OpenSSL
 * object is held in a unique_ptr with its own free function, so early returns and throws release
 * it.
 */
#include "trust/minisign.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace trust {
namespace {

// Parsing requires these prefixes at the very start of a line, and parse_signature cuts them off
// to keep just the comment text.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::string base64(const std::uint8_t* data, std::size_t n) {
  // EVP_EncodeBlock writes four characters per started group of three bytes plus a closing NUL,
  // hence the extra byte. The resize drops that NUL, leaving for example 56 characters for the 42
  // bytes of a public key.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Exactly `size` bytes from canonical padded base64, else nullopt.
std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text, std::size_t size) {
  // Any length other than the canonical padded one is refused before decoding; for example a
  // 74-byte signature record needs 4 * ((74 + 2) / 3) = 100 characters.
  if (text.size() != 4 * ((size + 2) / 3)) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so the trailing '=' characters are
  // subtracted. 100 characters ending in one '=' decode to 75, less 1 gives 74. For a 64-byte
  // global signature, 88 characters ending "==" give 66 - 2.
  const std::size_t padding = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
  if (static_cast<std::size_t>(n) - padding != size) return std::nullopt;
  out.resize(size);
  // Only canonical text: the bytes must give back the same characters.
  if (base64(out.data(), out.size()) != text) return std::nullopt;
  return out;
}

// Only spaces, tabs, CR and LF are stripped, and only at the two ends, so a key line with a blank
// inside still fails to decode.
std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The lines of text, each without its "\n" or "\r\n".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  // A final newline ends the last line without adding an empty one: "a\nb\n" gives two lines,
  // "a\n\n" gives "a" and "". A CR is dropped only where it ends a line.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// These deleters free the OpenSSL key and digest context on every return and throw, both in the
// helpers below and in StreamingDigest.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL's Ed25519 takes no separate digest (the null md) and only a one-shot DigestVerify, so
// the whole message goes in at once, with the signature length fixed at 64. If the key or context
// cannot be created, this throws std::bad_alloc rather than reporting a bad signature.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig,
                    const std::uint8_t* message, std::size_t n) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) throw std::bad_alloc();
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, message, n) == 1;
}

// The 32-byte seed is loaded as the raw private key and the message is signed in one shot, as in
// verify. A result of any length other than 64 bytes throws.
std::array<std::uint8_t, 64> ed25519_sign(const SecretKey& key, const std::uint8_t* message,
                                          std::size_t n) {
  Pkey pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) throw std::runtime_error("cannot load the secret key");
  std::array<std::uint8_t, 64> sig{};
  std::size_t length = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &length, message, n) != 1 || length != sig.size())
    throw std::runtime_error("cannot sign");
  return sig;
}

// parse_secret_key uses this derived public half to check the key file, and generate_key uses it
// to fill the key in.
std::array<std::uint8_t, 32> public_of(const std::array<std::uint8_t, 32>& seed) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::array<std::uint8_t, 32> out{};
  std::size_t length = out.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &length) != 1)
    throw std::runtime_error("cannot load the secret key");
  return out;
}

// p[7] is shifted in first and ends up highest, so the bytes 01 00 00 00 00 00 00 00 give 1.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// libsodium's choice of scrypt's N, r and p for crypto_pwhash_scryptsalsa208sha256 limits,
// which is what minisign encrypts its secret keys with.
void scrypt_parameters(std::uint64_t opslimit, std::uint64_t memlimit, std::uint64_t& n,
                       std::uint64_t& r, std::uint64_t& p) {
  // If opslimit is below memlimit / 32, p stays 1 and N is sized from opslimit; otherwise N comes
  // from memlimit and p from what opslimit leaves. For instance, opslimit 2^25 with memlimit 2^30
  // takes the second branch: max_n = 2^30 / 1024 = 2^20, the loop stops at n_log2 = 20, max_rp =
  // 2^23 / 2^20 = 8 and p = 8 / 8 = 1, so scrypt needs 128 * 8 * 2^20 bytes, 1 GiB.
  opslimit = std::max<std::uint64_t>(opslimit, 32768);
  r = 8;
  int n_log2 = 1;
  if (opslimit < memlimit / 32) {
    p = 1;
    const std::uint64_t max_n = opslimit / (r * 4);
    // N becomes the smallest power of two above max_n / 2, for example 2^15 for max_n = 2^15. The
    // limit of 63 keeps the shift inside 64 bits.
    for (n_log2 = 1; n_log2 < 63; ++n_log2)
      if ((std::uint64_t{1} << n_log2) > max_n / 2) break;
  } else {
    const std::uint64_t max_n = memlimit / (r * 128);
    for (n_log2 = 1; n_log2 < 63; ++n_log2)
      if ((std::uint64_t{1} << n_log2) > max_n / 2) break;
    std::uint64_t max_rp = (opslimit / 4) / (std::uint64_t{1} << n_log2);
    max_rp = std::min<std::uint64_t>(max_rp, 0x3fffffff);
    p = max_rp / r;
  }
  n = std::uint64_t{1} << n_log2;
}

}  // namespace

// Lower-case, two digits per byte, high nibble first: 0xAB becomes "ab".
std::string hex(const std::uint8_t* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string key_id_text(const KeyId& id) {
  char text[17];
  // Sixteen upper-case digits plus the terminating NUL fill text[17]. Because the bytes are read
  // little-endian, the id's last byte is printed first.
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(le64(id.data())));
  return text;
}

std::optional<PublicKey> parse_public_key(std::string_view text) {
  // The first non-empty line that does not begin with "untrusted" is taken, which skips a .pub
  // file's comment line. If there is no such line, the whole trimmed text is tried as the key
  // line.
  std::string_view line = trim(text);
  for (std::string_view l : lines(text)) {
    l = trim(l);
    if (!l.empty() && l.rfind(kUntrusted.substr(0, 9), 0) != 0) {
      line = l;
      break;
    }
  }
  // The line must decode to exactly 42 bytes starting with "Ed": the id sits at offsets 2 to 9 and
  // the key at 10 to 41.
  const auto bytes = unbase64(line, 42);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::string public_key_line(const PublicKey& key) {
  // This is the layout parse_public_key reads, so its output parses back to the same key.
  std::uint8_t raw[42] = {'E', 'd'};
  std::copy(key.id.begin(), key.id.end(), raw + 2);
  std::copy(key.key.begin(), key.key.end(), raw + 10);
  return base64(raw, sizeof raw);
}

std::string public_key_file(const PublicKey& key) {
  return std::string(kUntrusted) + "minisign public key " + key_id_text(key.id) + "\n" +
         public_key_line(key) + "\n";
}

SecretKey parse_secret_key(std::string_view text, const std::function<std::string()>& password) {
  const std::vector<std::string_view> l = lines(text);
  if (l.size() < 2 || l[0].rfind(kUntrusted, 0) != 0)
    throw std::runtime_error("not a minisign secret key file");
  // The second line must decode to exactly 158 bytes: "Ed", a two-byte key-derivation tag, "B2",
  // the 32-byte salt at 6, opslimit at 38, memlimit at 46, and from 54 the 104 bytes that may be
  // encrypted (id, seed, public key and a 32-byte checksum).
  auto bytes = unbase64(trim(l[1]), 158);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd' || (*bytes)[4] != 'B' ||
      (*bytes)[5] != '2')
    throw std::runtime_error("not a minisign secret key file");
  std::vector<std::uint8_t>& b = *bytes;
  // Both tag bytes zero marks an unencrypted key, as secret_key_file writes it; among nonzero tags
  // only "Sc" is accepted.
  const bool encrypted = b[2] != 0 || b[3] != 0;
  if (encrypted) {
    if (b[2] != 'S' || b[3] != 'c')
      throw std::runtime_error("unknown key derivation in the key file");
    std::uint64_t n = 0, r = 0, p = 0;
    scrypt_parameters(le64(&b[38]), le64(&b[46]), n, r, p);
    // The password is asked for only here, once, and only for an encrypted key; an empty
    // std::function counts as an empty password.
    const std::string pass = password ? password() : std::string();
    std::uint8_t stream[104];
    // scrypt needs 128 * r * N bytes and a little more for p.
    const std::uint64_t maxmem = 128 * r * n + 128 * r * p + 256 * r + (64u << 20);
    if (EVP_PBE_scrypt(pass.data(), pass.size(), &b[6], 32, n, r, p, maxmem, stream,
                       sizeof stream) != 1)
      throw std::runtime_error("cannot derive the key's password (scrypt)");
    // The 104 scrypt bytes are XORed over b[54..157] in place, leaving the plain id, seed, public
    // key and checksum. A wrong password leaves garbage there, which the public-half check below
    // then catches.
    for (std::size_t i = 0; i < sizeof stream; ++i) b[54 + i] ^= stream[i];
  }
  SecretKey key;
  std::copy_n(&b[54], 8, key.id.begin());
  std::copy_n(&b[62], 32, key.seed.begin());
  std::copy_n(&b[94], 32, key.public_key.begin());
  // OpenSSL has no unkeyed BLAKE2b-256 for the file's checksum: the key's own public half
  // tells a wrong password (or a damaged file) just as well.
  if (public_of(key.seed) != key.public_key)
    throw std::runtime_error(encrypted ? "wrong password for that key"
                                       : "damaged secret key (its halves do not match)");
  return key;
}

SecretKey generate_key() {
  SecretKey key;
  // The id and seed come from OpenSSL's RAND_bytes, and a failure of either call throws instead of
  // returning a key.
  if (RAND_bytes(key.id.data(), static_cast<int>(key.id.size())) != 1 ||
      RAND_bytes(key.seed.data(), static_cast<int>(key.seed.size())) != 1)
    throw std::runtime_error("no random bytes");
  key.public_key = public_of(key.seed);
  return key;
}

std::string secret_key_file(const SecretKey& key) {
  // The key-derivation tag, salt, limits and checksum are all left zero, so parse_secret_key reads
  // this back as an unencrypted key without asking for a password.
  std::uint8_t raw[158] = {'E', 'd', 0, 0, 'B', '2'};
  std::copy(key.id.begin(), key.id.end(), raw + 54);
  std::copy(key.seed.begin(), key.seed.end(), raw + 62);
  std::copy(key.public_key.begin(), key.public_key.end(), raw + 94);
  return std::string(kUntrusted) + "minisign encrypted secret key\n" + base64(raw, sizeof raw) +
         "\n";
}

std::optional<Signature> parse_signature(std::string_view text) {
  const std::vector<std::string_view> l = lines(text);
  if (l.size() < 4 || l[0].rfind(kUntrusted, 0) != 0 || l[2].rfind(kTrusted, 0) != 0)
    return std::nullopt;
  for (std::size_t i = 4; i < l.size(); ++i)
    if (!l[i].empty()) return std::nullopt;
  const auto sig = unbase64(l[1], 74);
  const auto global = unbase64(l[3], 64);
  // Of the 74 bytes, the id lies at 2 to 9 and the signature at 10 to 73.
  if (!sig || !global || (*sig)[0] != 'E' || (*sig)[1] != 'D') return std::nullopt;
  Signature out;
  out.untrusted_comment = std::string(l[0].substr(kUntrusted.size()));
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  out.trusted_comment = std::string(l[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

std::string signature_file(const Signature& s) {
  // This mirrors parse_signature: each of the four lines ends in "\n", so the output parses back
  // to the same Signature.
  std::uint8_t raw[74] = {'E', 'D'};
  std::copy(s.key_id.begin(), s.key_id.end(), raw + 2);
  std::copy(s.signature.begin(), s.signature.end(), raw + 10);
  return std::string(kUntrusted) + s.untrusted_comment + "\n" + base64(raw, sizeof raw) + "\n" +
         std::string(kTrusted) + s.trusted_comment + "\n" +
         base64(s.global_signature.data(), s.global_signature.size()) + "\n";
}

Signature sign(const SecretKey& key, const Prehash& prehash, std::string trusted_comment,
               std::string untrusted_comment) {
  // Each comment becomes one line of the .minisig; a CR or LF would split it, and the file would
  // no longer parse as four lines.
  if (trusted_comment.find_first_of("\r\n") != std::string::npos ||
      untrusted_comment.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("comments are one line each");
  Signature s;
  s.key_id = key.id;
  s.signature = ed25519_sign(key, prehash.data(), prehash.size());
  s.trusted_comment = std::move(trusted_comment);
  s.untrusted_comment = std::move(untrusted_comment);
  // Because the trusted comment is appended to the signature bytes before the second signing,
  // editing it in the file breaks the global signature. The untrusted comment is covered by
  // neither signature.
  std::vector<std::uint8_t> global(s.signature.begin(), s.signature.end());
  global.insert(global.end(), s.trusted_comment.begin(), s.trusted_comment.end());
  s.global_signature = ed25519_sign(key, global.data(), global.size());
  return s;
}

Verdict verify(const Signature& s, const Prehash& prehash, const std::vector<PublicKey>& keys,
               const PublicKey** signer) {
  // Only the first key whose id matches is tried; with no match the result is unknown_key, and no
  // cryptography runs.
  const auto key =
      std::find_if(keys.begin(), keys.end(), [&](const PublicKey& k) { return k.id == s.key_id; });
  if (key == keys.end()) return Verdict::unknown_key;
  // Both signatures must pass with the same key, and either failing gives bad_signature. *signer
  // is set only on valid, and it points into keys, so it is usable only while that vector is
  // unchanged.
  if (!ed25519_verify(key->key, s.signature.data(), prehash.data(), prehash.size()))
    return Verdict::bad_signature;
  std::vector<std::uint8_t> global(s.signature.begin(), s.signature.end());
  global.insert(global.end(), s.trusted_comment.begin(), s.trusted_comment.end());
  if (!ed25519_verify(key->key, s.global_signature.data(), global.data(), global.size()))
    return Verdict::bad_signature;
  if (signer) *signer = &*key;
  return Verdict::valid;
}

// Holding the OpenSSL context here keeps OpenSSL types out of the header.
struct StreamingDigest::Context {
  MdCtx ctx{EVP_MD_CTX_new()};
};

StreamingDigest::StreamingDigest(Kind kind) : context_(std::make_unique<Context>()) {
  // Any kind other than blake2b512 selects SHA-256.
  const EVP_MD* md = kind == Kind::blake2b512 ? EVP_blake2b512() : EVP_sha256();
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), md, nullptr) != 1)
    throw std::bad_alloc();
}
StreamingDigest::~StreamingDigest() = default;
void StreamingDigest::update(const void* data, std::size_t n) {
  EVP_DigestUpdate(context_->ctx.get(), data, n);
}
void StreamingDigest::finish_into(std::uint8_t* out) {
  unsigned length = 0;
  // The digest is 64 or 32 bytes depending on the kind, and out must have room for it, which the
  // finish() arrays of Blake2b512 and Sha256 provide.
  EVP_DigestFinal_ex(context_->ctx.get(), out, &length);
}

// This one-shot prehash equals feeding the whole buffer to one Blake2b512; check_detached applies
// it to the bytes being checked.
Prehash blake2b512(const void* data, std::size_t n) {
  Blake2b512 h;
  h.update(data, n);
  return h.finish();
}

}  // namespace trust
