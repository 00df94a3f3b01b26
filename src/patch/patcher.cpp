#include "patch/patcher.hpp"

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/text.hpp"
#include "patch/bsdiff.hpp"
#include "patch/target_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace patch {
namespace {

using boost::system::error_code;

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Step write_raw(const std::filesystem::path& target, const Bytes& data, error_code& ec) {
  common::AtomicFile out;
  if (!open_target(out, target, ec)) return "file.open";
  if (!out.handle().write_all(data.data(), data.size(), ec)) return "file.write";
  if (!out.commit(ec)) return "file.write";
  return std::nullopt;
}

}  // namespace

PatcherImpl::PatcherImpl(std::filesystem::path root) : root_(std::move(root)) {}

int PatcherImpl::open(const std::filesystem::path& path) {
  error_code ec = no_error();
  if (Step step = archive_.open(path, ec)) throw boost::system::system_error(ec, *step);
  return archive_.item_count();
}

std::u16string PatcherImpl::name(int index) { return archive_.item_name(index); }

void PatcherImpl::process(int index) {
  if (index < 0 || index >= archive_.item_count()) throw std::out_of_range("file index");
  error_code ec = no_error();
  if (Step step = apply_item(index, ec)) throw boost::system::system_error(ec, *step);
}

Step PatcherImpl::apply_item(int index, error_code& ec) {
  const std::u16string name16 = archive_.item_name(index);
  if (name16.empty()) return "name.empty";
  std::string copy = common::utf16_to_utf8(name16);
  std::replace(copy.begin(), copy.end(), '/', '\\');

  if (ends_with(copy, "\\.delete")) {
    const auto dir = common::resolve_inside(root_, copy.substr(0, copy.size() - 8), ec);
    if (!dir) return "dir.delete";
    if (::rmdir(dir->c_str()) != 0) {
      ec = common::system_error_code(errno, *dir);
      return "dir.delete";
    }
    return std::nullopt;
  }
  if (ends_with(copy, ".delete")) {
    const auto file = common::resolve_inside(root_, copy.substr(0, copy.size() - 7), ec);
    if (!file) return "file.delete";
    if (::unlink(file->c_str()) != 0) {
      ec = common::system_error_code(errno, *file);
      return "file.delete";
    }
    return std::nullopt;
  }

  const auto path = common::resolve_inside(root_, copy, ec);
  if (!path) return "dir.create";
  if (Step step = common::create_parent_directories(*path, ec)) return step;
  ec = no_error();
  if (ends_with(copy, "\\")) return std::nullopt;

  if (Step step = archive_.read_item(index, item_, ec)) return step;
  const std::size_t dot = copy.rfind('.');
  if (dot == std::string::npos) {
    ec = no_error();
    return "patch.ext";
  }
  return write_target(copy.substr(dot + 1), copy.substr(0, dot), ec);
}

Step PatcherImpl::write_target(const std::string& kind, const std::string& target, error_code& ec) {
  enum class Kind { bsdiff, bsdiff_crc, bsdiff_crc2, bz2, lzma2_p, raw };
  static const std::pair<std::string_view, Kind> kinds[] = {
      {"bsdiff", Kind::bsdiff},           {"bsdiff_crc", Kind::bsdiff_crc},
      {"bsdiff_crc2", Kind::bsdiff_crc2}, {"bz2", Kind::bz2},
      {"lzma2_p", Kind::lzma2_p},         {"raw", Kind::raw}};
  const auto* found = std::find_if(std::begin(kinds), std::end(kinds),
                                   [&](const auto& entry) { return entry.first == kind; });
  if (found == std::end(kinds)) {
    ec = no_error();
    return "patch.ext";
  }
  const bool diff = found->second == Kind::bsdiff || found->second == Kind::bsdiff_crc ||
                    found->second == Kind::bsdiff_crc2;
  // The target is the name without its kind: check it on its own ("a\...raw" names "a\..").
  const auto path = common::resolve_inside(root_, target, ec);
  if (!path) return diff ? "old.read" : "file.open";

  switch (found->second) {
    case Kind::bsdiff:
      return bsdiff::apply(*path, item_, bsdiff::Mode::plain, ec);
    case Kind::bsdiff_crc:
      return bsdiff::apply(*path, item_, bsdiff::Mode::crc_old, ec);
    case Kind::bsdiff_crc2:
      return bsdiff::apply(*path, item_, bsdiff::Mode::crc_both, ec);
    case Kind::bz2:
      return write_bz2_item(*path, item_, ec);
    case Kind::lzma2_p:
      return write_lzma2_item(*path, item_, ec);
    case Kind::raw:
      return write_raw(*path, item_, ec);
  }
  return "patch.ext";
}

}  // namespace patch
