// A download in a process of its own, for the test that kills it: starts a client in <root>
// listening on 127.0.0.1, writes its port to <root>/helper.port, adds <torrent> with resume
// data <resume> and saves resume data every 100 ms until the torrent is finished or a minute
// has passed.
#include "torrent/client_impl.hpp"

#include "testing/wait.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s root torrent resume\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::u16string resume(argv[3], argv[3] + std::char_traits<char>::length(argv[3]));
  torrent::ClientImpl::Options options;
  options.listen_address = "127.0.0.1";
  torrent::ClientImpl client(root, 1, 0x40, options);
  client.set_session_option("enable_outgoing_utp", 0);
  client.set_session_option("enable_incoming_utp", 0);
  client.listen_on(0, 0);
  client.add_file(argv[2], resume);
  {
    std::ofstream(root / "helper.port.tmp") << client.listen_port() << "\n";
    std::filesystem::rename(root / "helper.port.tmp", root / "helper.port");
  }
  bool finished = false;
  // Resume data every 100 ms, so that a kill finds a recent one.
  testing_support::wait_until(
      [&] {
        client.save_resume_data(1, resume);
        client.process_alerts(
            [&](int, const std::string& type, const std::string&, const std::string&) {
              if (type == "torrent_finished_alert") finished = true;
            });
        return finished;
      },
      std::chrono::minutes(1), std::chrono::milliseconds(100));
  return finished ? 0 : 1;
}
