// Fuzz target: the command line parser. Input: the arguments, each ending at a NUL byte (the
// first is the program).
#include "common/config.hpp"
#include "fuzz_support.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::string> argv;
  while (!in.empty() && argv.size() < 256) argv.emplace_back(in.until_nul());
  common::CommandLine line(argv);
  if (line.argv() != argv) std::abort();
  if (line.arguments().size() > argv.size()) std::abort();
  for (const std::string& a : line.arguments()) {
    if (std::find(argv.begin(), argv.end(), a) == argv.end()) std::abort();
  }
  // Ask for every name the arguments could give.
  for (const std::string& a : argv) {
    std::string_view name = a;
    while (!name.empty() && name.front() == '-') name.remove_prefix(1);
    name = name.substr(0, name.find('='));
    if (line.has_switch(name)) (void)line.switch_value(name);
  }
  line.append_switch("fuzz-added", "value=1");
  if (!line.has_switch("FUZZ-ADDED") || line.switch_value("fuzz-added") != "value=1") std::abort();
  if (line.argv().size() != std::max<std::size_t>(argv.size(), 0) + 1) std::abort();
  return 0;
}
