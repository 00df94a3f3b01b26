// trust::Policy: which vendor keys this launcher trusts, and the newest signed sequence it has
// applied per key (rollback protection).
//
// Keys come from launcher.ini beside the executable, `[trust] keys = KEY [KEY ...]` (minisign
// public keys, the base64 line `minisign -G` prints, separated by blanks or commas; two at once
// while a vendor rotates), or, when the ini sets none, from the keys built in with
// -DLAUNCHER_TRUST_KEYS. With no key the launcher behaves as it always did; with a key every
// patch archive and .torrent must carry a valid signature of one of them. An entry that is not a
// key is skipped, but keeps the policy "required": a typo never switches checking off.
//
// The sequence record is a small text file ("KEYID SEQUENCE" per line) in the player's data
// folder, replaced atomically; writers take turns under a lock on a file beside it
// ("signed-sequences.lock"), so processes and threads recording at once lose no record. Every
// function may be called from any thread.
#pragma once

#include "trust/minisign.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trust {

struct Policy {
  bool required = false;  // keys were configured: only signed content is accepted
  std::vector<PublicKey> keys;
  std::filesystem::path sequence_file;  // empty: sequences are neither checked nor recorded
};

// Public keys from text separated by blanks or commas; entries that are not keys are skipped
// and, when bad is given, appended to it.
std::vector<PublicKey> parse_key_list(std::string_view text,
                                      std::vector<std::string>* bad = nullptr);

// The keys built in at compile time ("" when none).
std::string_view builtin_keys();

// [trust] keys of ini_file, else the built-in keys; sequences kept in sequence_file.
Policy load_policy(const std::filesystem::path& ini_file, std::filesystem::path sequence_file);

// The launcher's policy: launcher.ini beside the executable, sequences in
// default_sequence_file().
Policy configured_policy();

// The launcher's data folder (the launcher's data/ when writable, else
// $XDG_DATA_HOME/launcher), set once by the launcher at start, before any policy is loaded.
void set_data_folder(std::filesystem::path folder);

// "signed-sequences" in the data folder set above; without one (tools, tests)
// $XDG_DATA_HOME/launcher/signed-sequences (~/.local/share/...); empty without a home.
std::filesystem::path default_sequence_file();

// The newest sequence recorded for key id in file; 0 when none (or no file).
std::uint64_t newest_sequence(const std::filesystem::path& file, const KeyId& id);
// Records sequence for id when it is newer than the recorded one (the folder is made when
// missing), merged with the records other writers made meanwhile: it waits while another writer
// holds the lock. False with ec set when the file or its lock cannot be written.
bool record_sequence(const std::filesystem::path& file, const KeyId& id, std::uint64_t sequence,
                     boost::system::error_code& ec);

// The N of the one "sequence:N" word of a trusted comment (decimal, at most 2^64 - 1).
std::optional<std::uint64_t> comment_sequence(std::string_view trusted_comment);

// Checks data against its detached .minisig text (nullopt when there is none) under policy.
// Returns nullopt when the data may be used: it verifies with a key of the policy, or the policy
// requires nothing. Otherwise the refusal's step: "sign.missing" (no .minisig), "sign.format"
// (not a minisign "ED" signature), "sign.key" (signed by no key of the policy),
// "sign.signature" (data, signature or trusted comment altered).
std::optional<std::string> check_detached(const Policy& policy, const void* data, std::size_t n,
                                          const std::optional<std::string>& minisig);

}  // namespace trust
