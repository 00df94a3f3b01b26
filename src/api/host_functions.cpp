#include "api/host_functions.hpp"

#include "api/page_path.hpp"
#include "common/config.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace api {

pid_t run_client(const std::filesystem::path& root, const std::string& file_path) {
  boost::system::error_code ec;
  const auto path = resolve_page_path(root, file_path, PathUse::read, ec);
  if (!path) return -1;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = path->string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;

  // Nobody waits for the client; reap it so it leaves no zombie behind.
  std::thread([pid] {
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

std::vector<std::string> cli_get_arguments() { return common::CommandLine::global().argv(); }

std::string ini_get(const std::string& app, const std::string& key) {
  return common::ini_get(common::launcher_ini_path(), app, key);
}

}  // namespace api
