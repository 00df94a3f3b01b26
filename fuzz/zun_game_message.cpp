// Fuzz target: the game message handling of the bridge, end to end over its real game socket.
// A client connects to the bridge's socket as the running game (same process id), sends the
// input's frames and hangs up; the bridge's loop then reads, decodes and handles every message
// (answers to the game fail once the client is gone, as when a game dies mid-conversation).
// Input: the frame stream, optionally followed by the 8 bytes "\0ANSWER\0" and the text the
// page gives to every question.
#include "fuzz_support.hpp"
#include "page_expression.hpp"
#include "zun/game.hpp"
#include "zun/launcher.hpp"
#include "zun/log.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::string_view kAnswerMark{"\0ANSWER\0", 8};
std::string g_answer;

// The page: checks the question's shape and gives the input's answer. (The bridge asks only
// with a context, hence the non-null one.)
const char* page(void* context, const char* expression) {
  if (!fuzz::well_formed_page_question(expression)) std::abort();
  return static_cast<std::string*>(context)->c_str();
}

zun::CLauncher& launcher() {
  static zun::CLauncher* instance = [] {
    zun::set_log_sink([](const std::string&) {});
    // The socket folder goes into a private runtime folder: in the shared /tmp, the folder of a
    // long run was seen to disappear under it (removed from outside the process).
    static fuzz::ScratchDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto* l = new zun::CLauncher(page, &g_answer);
    if (!l->create_window()) std::abort();
    return l;
  }();
  return *instance;
}

// Connects to the bridge's socket, sends what fits without blocking and hangs up.
void send_and_close(const std::string& path, std::string_view bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("fuzz: connect to the bridge's game socket");
    std::abort();
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zun::CLauncher& l = launcher();
  zun::GameSide& game = l.game();

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t mark = input.find(kAnswerMark);
  const std::string_view frames = input.substr(0, mark);
  g_answer.assign(mark == std::string_view::npos ? std::string_view{}
                                                 : input.substr(mark + kAnswerMark.size()));

  // A fresh game session whose process is this one.
  game.begin_session(::getpid());
  l.ticket.clear();
  l.user_id = "user";
  l.server_list.servers.clear();
  l.server_list.fetched_at = 0;
  l.server_list.url.clear();  // never fetched: no network

  send_and_close(game.socket_path(), frames);
  auto& io = l.io();
  io.restart();
  int idle = 0;
  for (int i = 0; i < 10000 && idle < 3; ++i) idle = io.poll() == 0 ? idle + 1 : 0;
  game.begin_session(0);  // drops the connection the session learned
  return 0;
}
