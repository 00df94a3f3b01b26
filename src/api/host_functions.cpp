/*
 * Implements the host functions that start the game client and pass through to the process-wide
 * command line and launcher.ini reader. run_client confines the page path to the root with
 * PathUse::read before spawning anything, then hands the child to a detached thread that waits for
 * it; the resolution error code is dropped, so a refused path and a failed spawn both come back
 * only as -1.
 */
#include "api/host_functions.hpp"

#include "api/page_path.hpp"
#include "common/config.hpp"
#include "common/spawn.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <thread>

// The launcher's own environment, handed unchanged to the spawned client.
extern char** environ;

namespace api {

pid_t run_client(const std::filesystem::path& root, const std::string& file_path) {
  boost::system::error_code ec;
  const auto path = resolve_page_path(root, file_path, PathUse::read, ec);
  if (!path) return -1;

  std::string program = path->string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int err =
      common::spawn_clean(pid, program.c_str(), argv, environ, {.working_dir = root.c_str()});
  if (err != 0) return -1;

  // Nobody waits for the client; reap it so it leaves no zombie behind.
  std::thread([pid] {
    // Retries only while the wait is interrupted by a signal; any other failure, such as the child
    // already being reaped, ends the thread.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

std::string cli_get_named_arg_value(const std::string& name) {
  return common::CommandLine::global().switch_value(name);
}

bool cli_has_named_arg(const std::string& name) {
  return common::CommandLine::global().has_switch(name);
}

std::vector<std::string> cli_get_arguments() {
  return common::CommandLine::global().argv();
}

std::string ini_get(const std::string& app, const std::string& key) {
  return common::ini_get(common::launcher_ini_path(), app, key);
}

}  // namespace api
