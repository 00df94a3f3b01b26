// What the command-line tools print about a failure: the page's error values (a Windows value in
// the "system" category, a bzip2 return code in "bz2", the engine's number in "net") read in
// Linux terms. A system value is turned back into the errno it stands for (common/error.hpp)
// and printed with the system's own text (strerror); values no errno stands for get a short
// sentence of their own.
// Header only: the tools include it through their include path.
#pragma once

#include "common/error.hpp"

#include <boost/system/error_code.hpp>

#include <cstring>
#include <string>

namespace tool_text {

// The text for a "system" value that no errno stands for.
inline std::string system_text(int win_value) {
  switch (win_value) {
    case 0:
      return "no system error: the data is not what the step expects";
    case 11:
      return "not in the expected format (a damaged or foreign file)";
    case 13:
      return "invalid data";
    case 23:
      return "CRC-32 mismatch";
    case 31:
      return "unexpected system error";
    case 38:
      return "unexpected end of file";
    case 111:
      return "a size or count exceeds its limit";
    case 123:
      return "invalid file name (or too many levels of symbolic links)";
    case 131:
      return "seek before the start of the file";
    case 161:
      return "the path leaves the game root";
    default:
      return "system error " + std::to_string(win_value);
  }
}

// bzip2's return codes (bzlib.h).
inline std::string bz2_text(int value) {
  switch (value) {
    case 0:
      return "the stream ended before its declared size";
    case 4:
      return "the stream ended before its declared size";
    case -1:
      return "bzip2 sequence error";
    case -2:
      return "bzip2 parameter error";
    case -3:
      return "bzip2 ran out of memory";
    case -4:
      return "bzip2 data error (damaged stream)";
    case -5:
      return "not a bzip2 stream";
    case -6:
      return "bzip2 I/O error";
    case -7:
      return "the bzip2 stream ends early";
    case -8:
      return "bzip2 output buffer full";
    case -9:
      return "bzip2 library misconfigured";
    default:
      return "bzip2 error " + std::to_string(value);
  }
}

// Steps whose failure carries no error value of its own ("system" 0) read better by name.
inline std::string step_text(const std::string& step) {
  struct Entry {
    const char* step;
    const char* text;
  };
  static constexpr Entry kSteps[] = {
      {"bsdiff.crc_old", "the installed file is not the one the diff was made from"},
      {"bsdiff.crc_new", "the patched file does not have the CRC-32 the diff promises"},
      {"bsdiff.signature", "the item is not a BSDIFF40 diff"},
      {"bsdiff.header", "the diff's header is damaged"},
      {"patch.ext", "the item's name ends in no known kind"},
      {"name.empty", "the item has an empty name"},
      {"lzma.props", "LZMA properties not supported"},
      {"lzma.bad_stream", "damaged LZMA data"},
      {"lzma.eof", "the LZMA data ends early"},
      {"deflate.error", "damaged deflate data"},
      {"zip.method", "the entry's compression method is not supported"},
      {"sign.missing", "the archive is not signed, and a key is configured"},
      {"sign.format", "the archive's signature is not a minisign \"ED\" signature"},
      {"sign.key", "the archive is signed by a key that is not trusted"},
      {"sign.signature",
       "the archive's signature does not match (directory, signature or trusted comment altered)"},
      {"sign.sequence",
       "the archive's signed sequence is missing or older than one already applied"},
      {"sign.hash", "the item's output does not have the SHA-256 the archive records"},
      {"sign.old_hash", "the installed file is not the one the signed diff was made from"},
  };
  for (const Entry& e : kSteps) {
    if (step == e.step) return e.text;
  }
  return {};
}

// The Linux reading of a failure's code; step (the patcher's step name, when there is one)
// explains a value 0.
inline std::string message(const boost::system::error_code& code, const std::string& step = {}) {
  const std::string category = code.category().name();
  if (category == "system") {
    if (code.value() == 0) {
      const std::string by_step = step_text(step);
      if (!by_step.empty()) return by_step;
    }
    if (const int err = common::errno_from_windows_error(code.value())) return std::strerror(err);
    return system_text(code.value());
  }
  if (category == "bz2") return bz2_text(code.value());
  if (category == "generic") return std::strerror(code.value());
  return code.message();
}

// "NAME (launcher) VERSION", the first line of --version.
inline std::string version_line(const char* program) {
#ifdef LAUNCHER_VERSION
  return std::string(program) + " (launcher) " + LAUNCHER_VERSION;
#else
  return std::string(program) + " (launcher)";
#endif
}

}  // namespace tool_text
