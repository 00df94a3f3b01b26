/*
 * Decides which minisign keys the launcher trusts, checks detached signatures against them, and
 * keeps a small file holding the highest sequence number recorded for each key. load_policy reads
 * the "keys" value of the "trust" ini section, falls back to the list built in through
 * LAUNCHER_TRUST_KEYS, and parses it with parse_key_list. check_detached turns a policy, the
 * signed bytes and the .minisig text into an error name, or nullopt when accepted. The sequence
 * file sits in the folder given to set_data_folder, so that call must come before
 * configured_policy or default_sequence_file to count; otherwise it goes under the user data home.
 * record_sequence serialises writers with a lock file and replaces the file atomically.
 */
#include "trust/policy.hpp"

#include "common/atomic_file.hpp"
#include "common/config.hpp"
#include "common/error.hpp"
#include "common/file_handle.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

namespace trust {

#ifndef LAUNCHER_TRUST_KEYS
#define LAUNCHER_TRUST_KEYS ""
#endif

namespace {

// The words of text, in order: the runs between the separator characters.
std::vector<std::string_view> words(std::string_view text, std::string_view separators) {
  // Runs of separators give no empty words: ",a,, b" with separators " ," gives "a" and "b".
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = text.find_first_not_of(separators, i);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

}  // namespace

std::string_view builtin_keys() {
  // If the macro is not defined at build time, there are no built-in keys, and only the ini can
  // name keys.
  return LAUNCHER_TRUST_KEYS;
}

std::vector<PublicKey> parse_key_list(std::string_view text, std::vector<std::string>* bad) {
  std::vector<PublicKey> keys;
  // Each word is tried as a key on its own; words that fail go to *bad when it is given and are
  // otherwise dropped.
  for (const std::string_view word : words(text, " \t\r\n,")) {
    if (auto key = parse_public_key(word))
      keys.push_back(*key);
    else if (bad)
      bad->emplace_back(word);
  }
  return keys;
}

Policy load_policy(const std::filesystem::path& ini_file, std::filesystem::path sequence_file) {
  std::string text = common::ini_get(ini_file, "trust", "keys");
  // A value made only of blanks and commas counts as unset and falls back to the built-in list.
  if (text.find_first_not_of(" \t,") == std::string::npos) text = std::string(builtin_keys());
  Policy policy;
  // required follows the text, not the parsed keys. Text whose words all fail to parse still
  // requires signatures, and with no key to match, check_detached then fails them with "sign.key".
  policy.required = text.find_first_not_of(" \t\r\n,") != std::string::npos;
  policy.keys = parse_key_list(text);
  policy.sequence_file = std::move(sequence_file);
  return policy;
}

namespace {

std::mutex data_folder_mutex;
std::filesystem::path data_folder;  // guarded by data_folder_mutex

}  // namespace

void set_data_folder(std::filesystem::path folder) {
  // default_sequence_file reads the folder under the same mutex, so it may be set from any thread.
  std::lock_guard lock(data_folder_mutex);
  data_folder = std::move(folder);
}

std::filesystem::path default_sequence_file() {
  {
    std::lock_guard lock(data_folder_mutex);
    if (!data_folder.empty()) return data_folder / "signed-sequences";
  }
  const std::filesystem::path home = common::user_data_home();
  // With neither folder known the path is empty; newest_sequence then returns 0 and
  // record_sequence records nothing.
  if (home.empty()) return {};
  return home / "launcher" / "signed-sequences";
}

Policy configured_policy() {
  return load_policy(common::launcher_ini_path(), default_sequence_file());
}

namespace {

std::map<std::string, std::uint64_t> read_sequences(const std::filesystem::path& file) {
  std::map<std::string, std::uint64_t> out;
  // A missing or unreadable file gives an empty map. Reading stops at the first entry that is not
  // an id followed by a number, and a repeated id keeps its largest value.
  std::ifstream in(file);
  std::string id;
  std::uint64_t sequence = 0;
  while (in >> id >> sequence) out[id] = std::max(out[id], sequence);
  return out;
}

}  // namespace

std::uint64_t newest_sequence(const std::filesystem::path& file, const KeyId& id) {
  // A key with no entry also gives 0.
  if (file.empty()) return 0;
  const auto all = read_sequences(file);
  const auto found = all.find(key_id_text(id));
  return found == all.end() ? 0 : found->second;
}

bool record_sequence(const std::filesystem::path& file, const KeyId& id, std::uint64_t sequence,
                     boost::system::error_code& ec) {
  ec.clear();
  if (file.empty()) return true;
  std::error_code made;
  std::filesystem::create_directories(file.parent_path(), made);
  // Read, merge and replace one writer at a time (launchers, patch-apply runs, threads: flock
  // locks belong to each open), so no writer replaces the file with a copy that lacks another's
  // record. The lock file stays; the lock goes with the descriptor.
  const std::string lock_path = file.string() + ".lock";
  const common::FileHandle lock(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    ec = common::system_error_code(errno);
    return false;
  }
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ec = common::system_error_code(errno);
    return false;
  }
  auto all = read_sequences(file);
  std::uint64_t& slot = all[key_id_text(id)];
  // all[...] inserts 0 for an unseen key, and nothing is written when the new sequence is not
  // above the stored one, unless the file is absent. For example, with 5 stored, recording 3 or 5
  // returns true and leaves the file as it is, while recording 7 rewrites every entry with 7 for
  // that key.
  if (slot >= sequence && std::filesystem::exists(file)) return true;
  slot = std::max(slot, sequence);
  std::ostringstream text;
  for (const auto& [key, value] : all) text << key << ' ' << value << '\n';
  const std::string bytes = text.str();
  // Entries go back in the map's key order, one "ID value" line each, the form read_sequences
  // reads.
  return common::write_file_atomic(file, bytes.data(), bytes.size(), ec);
}

std::optional<std::uint64_t> comment_sequence(std::string_view comment) {
  constexpr std::string_view kWord = "sequence:";
  // For example "sequence:42" among the words gives 42. No such word gives nullopt, and so do
  // "sequence:" with no digits, "sequence:4x", a number beyond 64 bits (out of range for
  // from_chars) and a second sequence word.
  std::optional<std::uint64_t> found;
  for (const std::string_view word : words(comment, " \t")) {
    if (word.rfind(kWord, 0) == 0) {
      const std::string_view digits = word.substr(kWord.size());
      std::uint64_t value = 0;
      const auto [p, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (found || digits.empty() || err != std::errc() || p != digits.data() + digits.size())
        return std::nullopt;  // two of them, or not a number
      found = value;
    }
  }
  return found;
}

std::optional<std::string> check_detached(const Policy& policy, const void* data, std::size_t n,
                                          const std::optional<std::string>& minisig) {
  // nullopt means accepted. Without a required policy anything passes, signed or not. Otherwise
  // the checks run in this order: the .minisig text is present, it is in the four-line "ED" form,
  // its key id is known, and both signatures hold over the BLAKE2b-512 of the n bytes at data.
  if (!policy.required) return std::nullopt;
  if (!minisig) return "sign.missing";
  const std::optional<Signature> signature = parse_signature(*minisig);
  if (!signature) return "sign.format";
  switch (verify(*signature, blake2b512(data, n), policy.keys)) {
    case Verdict::valid:
      return std::nullopt;
    case Verdict::unknown_key:
      return "sign.key";
    case Verdict::bad_signature:
      break;
  }
  return "sign.signature";
}

}  // namespace trust
