// Fuzz target: the server-list XML parser, then the arbiter build over what it accepted with the
// page's character counts. Input: the document, optionally followed by a NUL byte and the page's
// character-count answer.
#include "fuzz_support.hpp"
#include "zun/log.hpp"
#include "zun/server_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    zun::set_log_sink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  fuzz::Input in(data, size);
  const std::string_view document = in.until_nul();
  const std::string counts(in.until_nul());
  const auto asked = static_cast<std::int32_t>(in.u32());

  std::vector<zun::ServerEnt> servers;
  const int result = zun::parse_server_list(document, servers);
  if (result != 0) {
    if (result != 2 && result != 3) std::abort();
    if (!servers.empty()) std::abort();  // a failed parse leaves the output alone
    return 0;
  }
  if (servers.empty()) std::abort();

  zun::ServerList list;
  list.servers = servers;
  list.clock = [] { return std::int64_t{1000}; };
  list.fetched_at = 1000;  // fresh: no fetch
  for (std::int32_t column : {0, 1, 2, 3, 4, 5, 2, asked < 0 ? 0 : asked, asked < 0 ? 0 : asked}) {
    const std::string bytes = list.build_arbiter(column, false, [&] { return counts; });
    proto_ServerList::ServerList message;
    if (!message.ParsePartialFromString(bytes)) std::abort();
    if (message.servers_size() != static_cast<int>(servers.size())) std::abort();
  }
  return 0;
}
