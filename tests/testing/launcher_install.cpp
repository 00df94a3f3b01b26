/*
 * Lays out a copy of the built launcher in a temporary folder, starts launchers from it with a set
 * environment, and reads the event record they append to events.log at the folder's root.
 * LauncherInstall builds the copy and the environment; LauncherRun holds one Child started from
 * it. Once stop or a successful wait_exit releases that Child, pid, maps, stop and wait_exit all
 * report that none runs. log reopens the file on every call, so wait_log rereads it every 50 ms.
 */
#include "testing/launcher_install.hpp"

#include "testing/wait.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace testing_support {
namespace fs = std::filesystem;

namespace {

// A hard link where the file system allows it (the launcher finds its folder through
// /proc/self/exe, so a symbolic link would not do), else a copy.
void place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Failure is reported through ec, not thrown, for instance across file systems or when the
  // target already exists; copy_file then overwrites the target and throws if it fails too.
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

// Inside the build's test folder: on the file system of the built files, so they can be linked.
LauncherInstall::LauncherInstall(const std::string& ini)
    : dir_(fs::path(LAUNCHER_TEST_DIR)), bin_(dir_.path() / "bin") {
  fs::create_directories(bin_ / "webext");
  place(fs::path(LAUNCHER_BIN_DIR) / "launcher", bin_ / "launcher");
  place(fs::path(LAUNCHER_BIN_DIR) / "webext" / "launcher-webext.so",
        bin_ / "webext" / "launcher-webext.so");
  for (const char* module : {"liblauncher-net.so", "liblauncher-torrent.so"})
    place(fs::path(LAUNCHER_BIN_DIR) / module, bin_ / module);
  // An empty ini writes no launcher.ini at all, rather than an empty one.
  if (!ini.empty()) std::ofstream(bin_ / "launcher.ini") << ini;
  fs::create_directories(runtime_dir());
  ::chmod(runtime_dir().c_str(), 0700);
}

std::vector<std::string> LauncherInstall::command(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{(bin_ / "launcher").string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

std::unique_ptr<Child> LauncherInstall::launch(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& extra_env) const {
  std::vector<std::string> env = {"LAUNCHER_TEST_LOG=" + (root() / "events.log").string(),
                                  "XDG_RUNTIME_DIR=" + runtime_dir().string(),
                                  "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  if (!std::getenv("XDG_CACHE_HOME"))
    env.push_back("XDG_CACHE_HOME=" + (root() / "cache").string());
  for (const std::string& entry : extra_env) {
    // The name keeps its '=', so "XDG_CACHE_HOME=/x" yields "XDG_CACHE_HOME=", and the prefix
    // match cannot remove some other variable whose name merely starts the same.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    // Earlier entries of that name are removed before this one is added, so when extra_env repeats
    // a name, the last entry wins.
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
              env.end());
    env.push_back(entry);
  }
  return std::make_unique<Child>(argv, env, false);
}

std::vector<std::string> LauncherInstall::log() const {
  std::vector<std::string> lines;
  std::ifstream in(root() / "events.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool LauncherInstall::wait_log(const std::function<bool(const std::string&)>& match,
                               std::chrono::milliseconds max_wait) const {
  return wait_until(
      [&] {
        const auto lines = log();
        return std::any_of(lines.begin(), lines.end(), match);
      },
      max_wait, std::chrono::milliseconds(50));
}

bool LauncherInstall::has_log(const std::string& line) const {
  const auto lines = log();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void LauncherRun::start(const std::vector<std::string>& arguments,
                        const std::vector<std::string>& extra_env) {
  process_ = install_.launch(install_.command(arguments), extra_env);
  if (!process_->started()) throw std::runtime_error("cannot start the launcher");
}

int LauncherRun::stop() {
  if (!process_) return -1;
  ::kill(process_->pid(), SIGTERM);
  // A status means the launcher ended within 10 s of SIGTERM; without one, -1 is returned even
  // though reset still ends the process.
  const std::optional<int> status = process_->wait_status(10000);
  process_.reset();  // kills and reaps it if it still runs
  return status ? *status : -1;
}

bool LauncherRun::maps(const std::string& name) const {
  if (!process_) return false;
  // Each mapping line ends with the mapped file's path, so a substring such as a library's file
  // name matches wherever it was loaded from.
  std::ifstream in("/proc/" + std::to_string(process_->pid()) + "/maps");
  for (std::string line; std::getline(in, line);)
    if (line.find(name) != std::string::npos) return true;
  return false;
}

int LauncherRun::wait_exit(std::chrono::milliseconds max_wait) {
  if (!process_) return -1;
  const std::optional<int> status = process_->wait_status(static_cast<int>(max_wait.count()));
  // On a timeout process_ is kept, so a later stop or the destructor still ends the launcher.
  if (!status) return -1;
  process_.reset();
  return *status;
}

}  // namespace testing_support
