// patch-apply: applies a patch archive to a game folder as the launcher's page driver does,
// item by item, and prints the page's progress records as JSON, one object per line.

#include "common/text.hpp"
#include "patch/patcher.hpp"
#include "patch/step.hpp"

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
    "Usage: patch-apply ARCHIVE --root DIR\n"
    "\n"
    "Applies the patch archive ARCHIVE to the game folder DIR, item by item, exactly as the\n"
    "launcher's patch driver does, and prints on standard output one JSON object per line, the\n"
    "records the page's on_patchProgress handler receives:\n"
    "  {\"file_name\": NAME, \"progress\": I/N}             item I of N applied\n"
    "  {\"file_name\": NAME, \"progress\": I/N, \"error_text\": TEXT}\n"
    "                                                   item I failed, TEXT such as\n"
    "                                                   \"bsdiff.crc_old:system:0\"\n"
    "  {\"finished\": true, \"progress\": 1}                after the last item\n"
    "A failed item does not stop the run. Item targets stay inside DIR.\n"
    "\n"
    "An archive that cannot be opened prints {\"error_text\": TEXT} and exits with 1; otherwise\n"
    "the exit code is 0 (also when items failed). An empty ARCHIVE (\"\") does nothing.\n"
    "Wrong arguments exit with 2. A progress bar goes to standard error when it is a terminal.\n";

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// A number as JavaScript writes it (shortest round-trip form: 0, 0.5, 0.3333333333333333).
std::string json_number(double value) {
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class ProgressBar {
 public:
  ProgressBar() : enabled_(::isatty(STDERR_FILENO) == 1) {}
  void show(int done, int total, const std::string& name) {
    if (!enabled_ || total <= 0) return;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(static_cast<long long>(done) * kWidth / total);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    std::string shown = name.size() > 40 ? "..." + name.substr(name.size() - 37) : name;
    std::fprintf(stderr, "\r[%s] %d/%d %-40s", bar.c_str(), done, total, shown.c_str());
    std::fflush(stderr);
  }
  void finish() {
    if (enabled_) std::fputc('\n', stderr);
  }

 private:
  bool enabled_;
};

int usage_error(const std::string& message) {
  std::fprintf(stderr, "patch-apply: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> archive;
  std::optional<std::string> root;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--root") {
      if (i + 1 >= argc) return usage_error("--root needs a folder");
      root = argv[++i];
    } else if (arg.rfind("--root=", 0) == 0) {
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
  if (!root_dir) return usage_error("--root " + *root + " is not a folder");
  if (archive->empty()) return 0;  // the driver's "nothing to apply"

  patch::PatcherImpl patcher(std::move(root_dir));
  int count = 0;
  try {
    count = patcher.open(*archive);
  } catch (const std::exception& e) {
    emit("{\"error_text\": " + json_string(patch::error_text(e)) + "}");
    return 1;
  }

  ProgressBar bar;
  for (int i = 0; i < count; ++i) {
    std::optional<std::string> error;
    try {
      patcher.process(i);
    } catch (const std::exception& e) {
      error = patch::error_text(e);
    }
    const std::string name = common::utf16_to_utf8(patcher.name(i));
    std::string record = "{\"file_name\": " + json_string(name) +
                         ", \"progress\": " + json_number(static_cast<double>(i) / count);
    if (error) record += ", \"error_text\": " + json_string(*error);
    emit(record + "}");
    bar.show(i + 1, count, name);
  }
  bar.finish();
  emit("{\"finished\": true, \"progress\": 1}");
  return 0;
}
