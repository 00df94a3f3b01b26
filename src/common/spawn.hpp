// Starting a child process that begins clean: no blocked signals, every signal at its default
// disposition, no descriptor inherited beyond 0-2. The one place the launcher and the bridge
// library set up posix_spawn; every set-up step's result is checked.
//
// Header-only (POSIX and the standard library): libzun.so uses it without linking common.
#pragma once

#include <csignal>

#include <spawn.h>
#include <sys/types.h>

namespace common {

struct SpawnOptions {
  const char* working_dir = nullptr;  // the child's working folder; nullptr keeps ours
  bool search_path = false;           // look program up in PATH (posix_spawnp)
};

// Starts program with argv and envp (both null-terminated; no shell). On success sets pid and
// returns 0; otherwise returns the errno value of the step that failed (set-up or the start
// itself) and leaves pid unchanged. Does not wait for the child.
inline int spawn_clean(pid_t& pid, const char* program, char* const argv[], char* const envp[],
                       const SpawnOptions& options = {}) {
  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  posix_spawnattr_t attr;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (options.working_dir) rc = posix_spawn_file_actions_addchdir_np(&actions, options.working_dir);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) {
    pid_t child = 0;
    rc = options.search_path ? posix_spawnp(&child, program, &actions, &attr, argv, envp)
                             : posix_spawn(&child, program, &actions, &attr, argv, envp);
    if (rc == 0) pid = child;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace common
