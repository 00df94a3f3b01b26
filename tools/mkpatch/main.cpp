// mkpatch: builds a patch archive that turns OLD_DIR into NEW_DIR.
#include "builder.hpp"
#include "tool_text.hpp"

#include "trust/minisign.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Set by SIGINT/SIGTERM: the build stops and removes its temporary archive. A second signal
// ends the program at once.
std::atomic<bool> interrupted{false};

void on_signal(int) {
  interrupted.store(true);
}

void catch_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  // SA_RESETHAND restores the default action after the first delivery, so a second SIGINT or
  // SIGTERM ends the process at once.
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

const char kUsageText[] =
    "Usage: mkpatch [OPTIONS] OLD_DIR NEW_DIR -o PATCH.zip\n"
    "       mkpatch keygen SECRET_KEY\n"
    "\n"
    "Writes a patch archive that turns a copy of OLD_DIR into NEW_DIR when the launcher\n"
    "(or patch-apply) applies it: changed files, new files, deleted files and folders, and\n"
    "new empty folders.\n"
    "\n"
    "  New files become \"lzma2_p\" items (\"bz2\" with --bz2), or \"raw\" when compression\n"
    "  does not make them smaller. Changed files become \"bsdiff_crc2\" items (a binary diff\n"
    "  checked by the CRC-32 of the old and the new file) when the diff is smaller than the\n"
    "  file written whole. Deleted files become \".delete\" items, deleted folders \"/.delete\"\n"
    "  items after everything inside them, new empty folders \"name/\" items. Entries are\n"
    "  stored (method 0); the same input always gives the same archive bytes.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE   the archive to write (required); written under a temporary\n"
    "                      name and renamed into place when complete\n"
    "  -j, --threads N     files encoded in parallel (default: the number of processors)\n"
    "      --bz2           write whole files as bzip2 (\"bz2\") instead of LZMA2 (\"lzma2_p\")\n"
    "      --level N       LZMA2 preset, 0 (fast) to 9 (default 6)\n"
    "      --sign KEY      sign the archive with the minisign secret key file KEY (see\n"
    "                      below)\n"
    "      --sequence N    the signed sequence number (default: the current time in\n"
    "                      seconds); launchers refuse an archive older than the newest\n"
    "                      they applied, so a release must carry a larger number\n"
    "  -q, --quiet         no summary\n"
    "      --version       print the version and exit\n"
    "  -h, --help          this text\n"
    "\n"
    "Signing: with --sign every file item records the SHA-256 of the file it writes (a\n"
    "diff also that of the old file it expects) in the archive's central directory, and\n"
    "the directory is signed in minisign's format (Ed25519, the prehashed \"ED\" form) with\n"
    "the trusted comment \"sequence:N\"; the signature is the archive comment, a .minisig\n"
    "text. KEY is the secret key file of `minisign -G` (an encrypted one asks for its\n"
    "password on the terminal, or reads it as one line from standard input) or of\n"
    "`mkpatch keygen`. Launchers that trust the key's public half ([trust] keys in\n"
    "launcher.ini) apply only archives signed so. `mkpatch keygen SECRET_KEY` writes a new\n"
    "unencrypted key to SECRET_KEY (mode 0600, like `minisign -G -W`) and its public key to\n"
    "SECRET_KEY.pub, and prints the public key line; it never overwrites a file.\n"
    "\n"
    "Limits of the format: archives below 2 GiB, at most 65535 items, files below 2 GiB,\n"
    "names in UTF-8 without \"\\\"; symbolic links and special files are refused. File\n"
    "permissions and times are not carried.\n"
    "\n"
    "A progress bar goes to stderr when it is a terminal; a summary of the items by kind\n"
    "goes to stdout. Errors go to stderr with the system's own message (\"No such file or\n"
    "directory\").\n"
    "\n"
    "Exit status: 0 the archive was written, 1 it could not be made (a file could not be\n"
    "read or written, or the trees hold something the format cannot carry; no archive is\n"
    "left behind), 2 wrong arguments.\n";

// Argument errors exit with status 2.
int usage_error(const char* message) {
  std::fprintf(stderr, "mkpatch: %s\nTry 'mkpatch --help'.\n", message);
  return 2;
}

// strtoul accepts a leading '-' and wraps the value, hence the explicit check. errno catches
// overflow, and the end checks reject empty text and trailing characters, so "-1" and "12x" both
// fail.
bool parse_unsigned(const char* text, unsigned max, unsigned& value) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > max) return false;
  value = static_cast<unsigned>(v);
  return true;
}

// Below 10 KiB the count is printed in bytes, below 10 MiB in KiB, otherwise in MiB, each with one
// decimal. Example: 15360 prints "15.0 KiB".
std::string human(std::uint64_t bytes) {
  char buf[32];
  if (bytes < 10 * 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 10ull * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024.0));
  }
  return buf;
}

void draw_progress(const mkpatch::Progress& p) {
  const int width = 30;
  // Progress is weighted by bytes when any files are written, else by steps, else 1.0 when there
  // is nothing to do.
  double fraction = p.bytes_total > 0   ? static_cast<double>(p.bytes_done) / p.bytes_total
                    : p.steps_total > 0 ? static_cast<double>(p.steps_done) / p.steps_total
                                        : 1.0;
  // Example: 3 MiB of 12 MiB gives 0.25, which is 7.5 and truncates to 7 '#' then 23 '.', at 25%.
  int filled = static_cast<int>(fraction * width);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(width, '.');
  // The leading '\r' redraws the bar over itself on one line.
  std::fprintf(stderr, "\r[%s] %3d%%  %zu/%zu items  %s/%s ", bar.c_str(),
               static_cast<int>(fraction * 100), p.steps_done, p.steps_total,
               human(p.bytes_done).c_str(), human(p.bytes_total).c_str());
  std::fflush(stderr);
}

void print_summary(const mkpatch::Options& options, const mkpatch::Summary& s, double seconds) {
  std::printf("mkpatch: %s: %zu items, %llu bytes (%s), %.2f s\n", options.output.c_str(), s.items,
              static_cast<unsigned long long>(s.archive_bytes), human(s.archive_bytes).c_str(),
              seconds);
  std::printf("  %-12s %7s %14s %14s\n", "kind", "items", "stored bytes", "file bytes");
  // Kinds come out in std::map order, sorted by their strings.
  for (const auto& [kind, k] : s.kinds) {
    std::printf("  %-12s %7zu %14llu %14llu\n", kind.c_str(), k.items,
                static_cast<unsigned long long>(k.stored_bytes),
                static_cast<unsigned long long>(k.file_bytes));
  }
  std::printf("  unchanged files: %zu\n", s.unchanged_files);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The password of an encrypted key: asked on the terminal, else one line of standard input.
std::string read_password() {
  // getpass reads the password from the terminal without echo.
  if (isatty(STDIN_FILENO) == 1) {
    const char* typed = getpass("Password: ");
    return typed ? typed : "";
  }
  std::string line;
  std::getline(std::cin, line);
  // Drops a trailing CR so that CRLF input gives the same password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void write_new_file(const std::string& path, const std::string& text, mode_t mode) {
  // O_EXCL makes the open fail when the file already exists, so no file is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  // The text goes out in one write; a short write counts as failure.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved because close can overwrite errno.
  const int err = errno;
  if (::close(fd) != 0 || !ok) {
    ::unlink(path.c_str());
    // When the write succeeded, the failure came from close, so the current errno is used;
    // otherwise the saved one.
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(ok ? errno : err));
  }
}

// Writes the public key first, then the secret key. If the secret key cannot be written, the
// public file is removed again, so no lone half of a pair remains.
int keygen(int argc, char** argv) {
  if (argc != 3) return usage_error("keygen needs SECRET_KEY");
  const std::string secret = argv[2];
  try {
    const trust::SecretKey key = trust::generate_key();
    write_new_file(secret + ".pub", trust::public_key_file(key.public_part()), 0644);
    try {
      write_new_file(secret, trust::secret_key_file(key), 0600);
    } catch (...) {
      ::unlink((secret + ".pub").c_str());
      throw;
    }
    // The public key line is printed only after both files exist.
    std::printf("%s\n", trust::public_key_line(key.public_part()).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mkpatch: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The keygen subcommand is dispatched before any option parsing.
  if (argc >= 2 && std::strcmp(argv[1], "keygen") == 0) return keygen(argc, argv);
  mkpatch::Options options;
  // hardware_concurrency may return 0, and the default never drops below one thread.
  options.threads = std::max(1u, std::thread::hardware_concurrency());
  bool quiet = false;
  // Long-only options get codes from 256 up, clear of every single-character option.
  enum { opt_bz2 = 256, opt_level, opt_version, opt_sign, opt_sequence };
  std::string sign_key;
  bool sequence_given = false;
  static const option long_options[] = {{"output", required_argument, nullptr, 'o'},
                                        {"threads", required_argument, nullptr, 'j'},
                                        {"bz2", no_argument, nullptr, opt_bz2},
                                        {"level", required_argument, nullptr, opt_level},
                                        {"quiet", no_argument, nullptr, 'q'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, opt_version},
                                        {"sign", required_argument, nullptr, opt_sign},
                                        {"sequence", required_argument, nullptr, opt_sequence},
                                        {nullptr, 0, nullptr, 0}};
  // opterr = 0 silences getopt's own messages. The leading ':' in the option string makes a
  // missing value return ':' instead of '?'.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":o:j:qh", long_options, nullptr)) != -1) {
    switch (c) {
      case 'o':
        options.output = optarg;
        break;
      case 'j':
        // parse_unsigned accepts 0, which is rejected separately here.
        if (!parse_unsigned(optarg, 256, options.threads) || options.threads == 0) {
          return usage_error("--threads needs a number from 1 to 256");
        }
        break;
      case opt_bz2:
        options.bz2 = true;
        break;
      case opt_level:
        if (!parse_unsigned(optarg, 9, options.level)) {
          return usage_error("--level needs a number from 0 to 9");
        }
        break;
      case 'q':
        quiet = true;
        break;
      case opt_sign:
        sign_key = optarg;
        break;
      case opt_sequence: {
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(optarg, &end, 10);
        // strtoull also wraps a leading '-', so that is refused by hand; ERANGE covers values
        // above 2^64 - 1.
        if (errno != 0 || end == optarg || *end != '\0' || optarg[0] == '-')
          return usage_error("--sequence needs a number from 0 to 18446744073709551615");
        options.sequence = v;
        sequence_given = true;
        break;
      }
      case 'h':
        std::fputs(kUsageText, stdout);
        return 0;
      case opt_version:
        std::printf("%s\n", tool_text::version_line("mkpatch").c_str());
        return 0;
      case ':':
        return usage_error((std::string("missing value for ") + argv[optind - 1]).c_str());
      default:
        return usage_error((std::string("unknown option ") + argv[optind - 1]).c_str());
    }
  }
  // Exactly two operands must remain after the options.
  if (argc - optind != 2) return usage_error("expected OLD_DIR and NEW_DIR");
  if (options.output.empty()) return usage_error("missing -o PATCH.zip");
  options.old_dir = argv[optind];
  options.new_dir = argv[optind + 1];

  // A sequence number only appears in a signature, so it is meaningless without --sign.
  if (sequence_given && sign_key.empty()) return usage_error("--sequence needs --sign");
  if (!sign_key.empty()) {
    try {
      // read_password is passed to the key parser as its source of a password.
      options.sign_key = trust::parse_secret_key(read_text(sign_key), read_password);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "mkpatch: %s: %s\n", sign_key.c_str(), e.what());
      return 1;
    }
    // Defaults to the current time in seconds, so later builds carry larger numbers.
    if (!sequence_given) options.sequence = static_cast<std::uint64_t>(std::time(nullptr));
  }

  options.cancel = &interrupted;
  // Signals are caught only from here on. An interrupt while the key is loaded still ends the
  // program at once.
  catch_signals();
  // Without a terminal on stderr the progress callback stays empty and nothing is drawn.
  const bool bar = isatty(STDERR_FILENO) == 1;
  const auto start = std::chrono::steady_clock::now();
  try {
    mkpatch::Summary summary = mkpatch::build_patch(
        options, bar ? std::function<void(const mkpatch::Progress&)>(draw_progress) : nullptr);
    // Ends the progress line before the summary or an error message.
    if (bar) std::fputs("\n", stderr);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!quiet) print_summary(options, summary, seconds);
  } catch (const std::exception& e) {
    if (bar) std::fputs("\n", stderr);
    std::fprintf(stderr, "mkpatch: %s\n", e.what());
    return 1;
  }
  return 0;
}
