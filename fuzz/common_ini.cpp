// Fuzz target: the INI reader. Input: the section name, a NUL byte, the key name, a NUL byte and
// the file's content.
#include "common/config.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemoryFile file;
  fuzz::Input in(data, size);
  const std::string_view section = in.until_nul();
  const std::string_view key = in.until_nul();
  const auto& path = file.write(in.rest());
  const std::string value = common::ini_get(path, section, key,
                                            "\x01"
                                            "default");
  // Values are cut to 1023 UTF-16 units.
  if (value !=
          "\x01"
          "default" &&
      common::utf8_to_utf16(value).size() > 1023)
    std::abort();
  return 0;
}
