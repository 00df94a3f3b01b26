// trust::minisign: keys and signatures in the format of the minisign tool, so a vendor makes
// and keeps keys with that tool and anyone checks a signature with `minisign -V`.
//
// A public key is 42 bytes, "Ed" | key id (8) | Ed25519 public key (32), written as one line of
// base64. A signature file (.minisig) has four lines: an unsigned comment, base64 of "ED" |
// key id | Ed25519 signature (64) over the BLAKE2b-512 of the signed bytes, the trusted comment,
// and base64 of the global signature: Ed25519 over the 64 signature bytes followed by the
// trusted comment's text. Only the prehashed "ED" form is read and written: it lets the signed
// bytes stream through the hash. Ed25519, BLAKE2b-512, SHA-256, scrypt and base64 are OpenSSL's.
//
// Every function may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trust {

using KeyId = std::array<std::uint8_t, 8>;
using Prehash = std::array<std::uint8_t, 64>;  // BLAKE2b-512
using Sha256Digest = std::array<std::uint8_t, 32>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
};

struct SecretKey {
  KeyId id{};
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
  PublicKey public_part() const { return {id, public_key}; }
};

struct Signature {
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: ", without the line end
  std::array<std::uint8_t, 64> global_signature{};
  std::string untrusted_comment;  // not signed
};

// The key id as minisign prints it: the 8 bytes read as a little-endian number, upper-case hex.
std::string key_id_text(const KeyId& id);

// A public key from its base64 line, or from the text of a .pub file (its line that is not a
// comment); surrounding blanks are ignored. nullopt for anything else.
std::optional<PublicKey> parse_public_key(std::string_view text);
std::string public_key_line(const PublicKey& key);
// The two lines of a .pub file.
std::string public_key_file(const PublicKey& key);

// A secret key from the text of minisign's secret key file. An unencrypted key (`minisign -G
// -W`, `mkpatch keygen`) is read as it is; an encrypted one asks password() once and decrypts
// with scrypt (the file's own limits; minisign's default costs about 1 GiB and some seconds).
// Throws std::runtime_error naming what is wrong ("wrong password for that key", ...).
SecretKey parse_secret_key(std::string_view text, const std::function<std::string()>& password);
// A new random key and its unencrypted secret key file text (the form `minisign -G -W` writes,
// checksum left zero as minisign leaves it).
SecretKey generate_key();
std::string secret_key_file(const SecretKey& key);

// Reads a .minisig text (CRLF and a missing final newline accepted). nullopt when it is not the
// four-line "ED" form.
std::optional<Signature> parse_signature(std::string_view text);
std::string signature_file(const Signature& signature);

// Signs the bytes whose BLAKE2b-512 is prehash.
Signature sign(const SecretKey& key, const Prehash& prehash, std::string trusted_comment,
               std::string untrusted_comment);

enum class Verdict { valid, unknown_key, bad_signature };

// Checks signature (both its parts) over the bytes whose BLAKE2b-512 is prehash with the key of
// keys whose id it names. valid sets *signer when given.
Verdict verify(const Signature& signature, const Prehash& prehash,
               const std::vector<PublicKey>& keys, const PublicKey** signer = nullptr);

// Streaming digests: update() any number of times, then finish() once. Both kinds below are one
// OpenSSL digest context; setting it up throws std::bad_alloc when OpenSSL cannot.
class StreamingDigest {
 public:
  StreamingDigest(const StreamingDigest&) = delete;
  StreamingDigest& operator=(const StreamingDigest&) = delete;
  void update(const void* data, std::size_t n);

 protected:
  enum class Kind { blake2b512, sha256 };
  explicit StreamingDigest(Kind kind);
  ~StreamingDigest();
  // Writes the digest, as many bytes as the kind gives.
  void finish_into(std::uint8_t* out);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

class Blake2b512 : public StreamingDigest {
 public:
  Blake2b512() : StreamingDigest(Kind::blake2b512) {}
  Prehash finish() {
    Prehash out{};
    finish_into(out.data());
    return out;
  }
};

class Sha256 : public StreamingDigest {
 public:
  Sha256() : StreamingDigest(Kind::sha256) {}
  Sha256Digest finish() {
    Sha256Digest out{};
    finish_into(out.data());
    return out;
  }
};

Prehash blake2b512(const void* data, std::size_t n);

std::string hex(const std::uint8_t* data, std::size_t n);

}  // namespace trust
