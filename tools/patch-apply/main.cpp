// patch-apply: applies a patch archive to a game folder as the launcher's page driver does,
// item by item. Prints a progress line, one line per failed item and a summary for people, or
// with --json the page's progress records, one JSON object per line.

#include "common/text.hpp"
#include "common/utf.hpp"
#include "patch/patcher_impl.hpp"
#include "patch/step.hpp"
#include "tool_text.hpp"
#include "trust/policy.hpp"

#include <fstream>
#include <sstream>

#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace {

constexpr const char* kUsage =
    "Usage: patch-apply [--json] ARCHIVE --root DIR\n"
    "       patch-apply [--json] --key KEY [--key KEY]... [--sequences FILE] ARCHIVE --root DIR\n"
    "       patch-apply --verify [--json] [--key KEY]... ARCHIVE --root DIR\n"
    "\n"
    "Applies the patch archive ARCHIVE to the game folder DIR, item by item, exactly as the\n"
    "launcher's patch driver does. A failed item does not stop the run. Item targets stay\n"
    "inside DIR. An empty ARCHIVE (\"\") does nothing.\n"
    "\n"
    "Options:\n"
    "  --root DIR    the game folder the item names are relative to (required)\n"
    "  --json        print the page's progress records instead of text (see below)\n"
    "  --key KEY     trust this minisign public key (the base64 line, or a .pub file);\n"
    "                repeat for more. With a key the archive must be signed by one of\n"
    "                them, as the launcher does with [trust] keys in launcher.ini\n"
    "  --sequences FILE  the record of the newest signed sequence applied per key: an\n"
    "                older archive is refused, one whose items all applied is recorded\n"
    "                (default: none)\n"
    "  --verify      check without writing anything: the signature, and every file item\n"
    "                decoded (a diff against DIR's installed file) and compared with the\n"
    "                SHA-256 the archive records; folders and deletions are skipped\n"
    "  --version     print the version and exit\n"
    "  -h, --help    this text\n"
    "\n"
    "Output for people (the default): a progress line on standard error when it is a\n"
    "terminal; for each failed item one line on standard error,\n"
    "  failed I/N NAME: STEP:CATEGORY:VALUE: MESSAGE\n"
    "where NAME shows control and format characters as \"?\", STEP:CATEGORY:VALUE is the error\n"
    "text the page gets (for example \"file.open:system:5\") and MESSAGE the system's own text\n"
    "for it (\"Permission denied\"); then a summary on standard output:\n"
    "  N items: A applied, F failed\n"
    "\n"
    "With --json, standard output carries one JSON object per line, the records the page's\n"
    "on_patchProgress handler receives, and nothing else is printed:\n"
    "  {\"file_name\": NAME, \"progress\": P}      item I of N applied, P = (I-1)/N: the share\n"
    "                                            of items before it, 0 for the first item\n"
    "  {\"file_name\": NAME, \"progress\": P, \"error_text\": TEXT, \"message\": MESSAGE}\n"
    "                                            item I failed; TEXT as the page gets it\n"
    "  {\"finished\": true, \"progress\": 1}         after the last item\n"
    "An archive that cannot be opened gives {\"error_text\": TEXT, \"message\": MESSAGE}.\n"
    "\n"
    "Items that carry SHA-256 hashes (mkpatch --sign) are checked with or without a key:\n"
    "an item whose output does not match fails \"sign.hash:system:0\" and its target is\n"
    "left untouched.\n"
    "\n"
    "Exit status:\n"
    "  0  every item applied (also an archive without items, and \"\")\n"
    "  1  the archive could not be opened; nothing was applied\n"
    "  2  wrong arguments, or DIR is not a folder\n"
    "  3  the run finished but one or more items failed\n";

// These match the "Exit status" list in kUsage; success returns a literal 0.
constexpr int kExitOpenFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitItemsFailed = 3;

// A number as JavaScript writes it (shortest round-trip form: 0, 0.5, 0.3333333333333333).
std::string json_number(double value) {
  // 32 bytes hold any shortest-form double (at most 24 characters); here the values lie in [0, 1),
  // for example 1/3 gives "0.3333333333333333".
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Flushing after each record lets a reader of the pipe see every record as soon as it is made.
  std::fflush(stdout);
}

// The page's error text of a failure and its Linux reading.
struct Failure {
  std::string error_text;  // as the page gets it: "step:category:value", or a what-text
  std::string message;
};

// For a boost system_error, the qualified runtime_error::what() gives only the base text, without
// the code message boost appends; tool_text::message uses that text as the step name to explain a
// value 0.
Failure describe(const std::exception& e) {
  Failure f{patch::error_text(e), {}};
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
    f.message = tool_text::message(se->code(), se->std::runtime_error::what());
  } else {
    f.message = e.what();
  }
  return f;
}

// The progress line on standard error, drawn only when it is a terminal. Every other line
// written to standard error goes through line(), which clears the progress line first.
class ProgressLine {
 public:
  // Disabled in JSON mode and whenever standard error is not a terminal, so redirected logs get no
  // carriage-return drawing.
  explicit ProgressLine(bool wanted) : enabled_(wanted && ::isatty(STDERR_FILENO) == 1) {}
  void show(int done, int total, const std::string& name) {
    if (!enabled_ || total <= 0) return;
    constexpr int kWidth = 30;
    // The product is computed in long long so large counts cannot overflow int: done 1 of total 3
    // gives 10 '#' and 20 '.'.
    const int filled = static_cast<int>(static_cast<long long>(done) * kWidth / total);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    // Longer names keep their last 37 bytes behind "...", for 40 in all.
    const std::string shown = name.size() > 40 ? "..." + name.substr(name.size() - 37) : name;
    // "\r" returns to column 0 and "\033[K" clears the rest of the line, so a shorter redraw
    // leaves no leftover characters.
    std::fprintf(stderr, "\r\033[K[%s] %d/%d %s", bar.c_str(), done, total, shown.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }
  void line(const std::string& text) {
    if (drawn_) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    drawn_ = false;
  }
  void finish() {
    // Ends a drawn progress line so the summary printed next starts on its own line.
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

 private:
  bool enabled_;
  bool drawn_ = false;
};

// An item name as a line for people shows it: every character that a log line hides (controls,
// NUL included, and format characters: see common/utf.hpp) as "?", so that the line is whole and
// one line, and reads as written.
std::string shown_name(const std::string& name) {
  std::string out;
  utf::append_for_log(out, name, '?');
  return out;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "patch-apply: %s\nTry 'patch-apply --help'.\n", message.c_str());
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> archive;
  std::optional<std::string> root;
  bool json = false;
  bool verify = false;
  bool keyed = false;
  trust::Policy policy;
  // Tries the text as a key first, then as a file path whose content is parsed; if both fail, the
  // policy is untouched. Any accepted key makes a signature required.
  const auto add_key = [&](const std::string& text) {
    std::optional<trust::PublicKey> key = trust::parse_public_key(text);
    if (!key) {
      std::ifstream in(text);
      std::ostringstream content;
      if (in) content << in.rdbuf();
      key = trust::parse_public_key(content.str());
    }
    if (!key) return false;
    policy.required = true;
    policy.keys.push_back(*key);
    keyed = true;
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // --help and --version act wherever they appear and skip all other checks.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s\n", tool_text::version_line("patch-apply").c_str());
      return 0;
    }
    if (arg == "--json") {
      json = true;
    } else if (arg == "--verify") {
      verify = true;
    } else if (arg == "--key") {
      // The value check runs before ++i, so a trailing option without its value is a usage error,
      // not an out-of-range read.
      if (i + 1 >= argc) return usage_error("--key needs a public key");
      if (!add_key(argv[++i]))
        return usage_error(std::string("not a minisign public key: ") + argv[i]);
    } else if (arg == "--sequences") {
      if (i + 1 >= argc) return usage_error("--sequences needs a file");
      policy.sequence_file = argv[++i];
    } else if (arg == "--root") {
      if (i + 1 >= argc) return usage_error("--root needs a folder");
      root = argv[++i];
    } else if (arg.rfind("--root=", 0) == 0) {
      // Skips the seven characters of "--root=".
      root = arg.substr(7);
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      return usage_error("unknown option " + arg);
    } else if (!archive) {
      archive = arg;
    } else {
      return usage_error("more than one archive given");
    }
  }
  if (!archive) return usage_error("no archive given");
  if (!root || root->empty()) return usage_error("no --root given");
  // The root is held open for the whole run: every item is resolved beneath this folder, even
  // if its name is later made to point elsewhere.
  boost::system::error_code root_error;
  common::FileHandle root_dir = common::open_root(*root, root_error);
  // A bad root is reported as a usage error (exit 2), even when the archive is "".
  if (!root_dir) return usage_error("--root " + *root + " is not a folder");
  if (archive->empty()) return 0;  // the driver's "nothing to apply"

  patch::PatcherImpl patcher(std::move(root_dir));
  // The policy, and with it --sequences, applies only when at least one --key was accepted.
  if (keyed) patcher.set_policy(policy);
  patcher.set_dry_run(verify);
  // A verify run writes nothing and does not advance the sequence record.
  patcher.set_record_sequence(!verify);
  int count = 0;
  try {
    // open returns the number of items; if it throws, no item has been processed.
    count = patcher.open(*archive);
  } catch (const std::exception& e) {
    const Failure f = describe(e);
    if (json) {
      emit("{\"error_text\": " + utf::json_string(f.error_text) +
           ", \"message\": " + utf::json_string(f.message) + "}");
    } else {
      std::fprintf(stderr, "patch-apply: cannot open %s: %s: %s\n", archive->c_str(),
                   f.error_text.c_str(), f.message.c_str());
    }
    return kExitOpenFailed;
  }

  ProgressLine progress(!json);
  int failed = 0;
  // Items run in order, and a failure is counted without stopping the run.
  for (int i = 0; i < count; ++i) {
    std::optional<Failure> failure;
    try {
      patcher.process(i);
    } catch (const std::exception& e) {
      failure = describe(e);
      ++failed;
    }
    // The name is read after process, whether or not the item failed.
    const std::string name = common::utf16_to_utf8(patcher.name(i));
    if (json) {
      // progress is the share of items before this one: with 4 items, the records carry 0, 0.25,
      // 0.5 and 0.75, and the finished record carries 1.
      std::string record = "{\"file_name\": " + utf::json_string(name) +
                           ", \"progress\": " + json_number(static_cast<double>(i) / count);
      if (failure) {
        record += ", \"error_text\": " + utf::json_string(failure->error_text) +
                  ", \"message\": " + utf::json_string(failure->message);
      }
      emit(record + "}");
    } else {
      if (failure) {
        progress.line("failed " + std::to_string(i + 1) + "/" + std::to_string(count) + " " +
                      shown_name(name) + ": " + failure->error_text + ": " + failure->message);
      }
      // Drawn after the item, so the bar counts i+1 items done.
      progress.show(i + 1, count, shown_name(name));
    }
  }
  progress.finish();
  if (json) {
    emit("{\"finished\": true, \"progress\": 1}");
  } else {
    // With one item and no failures this prints "1 item: 1 applied, 0 failed"; --verify says
    // "verified" instead.
    std::printf("%d item%s: %d %s, %d failed\n", count, count == 1 ? "" : "s", count - failed,
                verify ? "verified" : "applied", failed);
    // The signer line appears only when the archive's signature was checked and accepted.
    if (patcher.verified())
      std::printf("signed by key %s, sequence %llu\n", trust::key_id_text(patcher.signer()).c_str(),
                  static_cast<unsigned long long>(patcher.sequence()));
  }
  // Any failed item gives exit 3 even though the others were applied.
  return failed > 0 ? kExitItemsFailed : 0;
}
