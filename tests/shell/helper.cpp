// A second program for the shell tests, so that they run real processes.
//
//   helper instance <dir> <wait_ms> [<gate>]
//       Takes part in the single instance in <dir>, passing on the activation token of its
//       environment; prints its role. The primary then serves restore requests, printing
//       "restored" (or "restored <token>") for the first one (or "timeout" after wait_ms). With
//       <gate> it then steps down, prints "stepped down" and stays until the file <gate> exists
//       (a slow teardown). Exits 0.
//   helper restart <marker> <out> [args...]
//       First run (no <marker>): writes its pid to <marker>, starts its own restart command and
//       exits. The restarted run writes its pid and its arguments (NUL-separated) to <out>.
//   helper screenshot <out.png>
//       Saves the whole screen as PNG (to look at the launcher under Xvfb).
#include "shell/process.hpp"
#include "shell/single_instance.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

int instance(const char* dir, unsigned wait_ms, const char* gate) {
  shell::SingleInstance single(shell::kWindowClassName, dir);
  shell::SingleInstance::Role role = single.acquire(2000, shell::startup_token_from_environment());
  const char* names[] = {"primary", "secondary", "unchecked"};
  std::printf("%s\n", names[static_cast<int>(role)]);
  std::fflush(stdout);
  if (role != shell::SingleInstance::Role::primary) return 0;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  single.listen([loop](const std::string& token) {
    std::printf(token.empty() ? "restored\n" : "restored %s\n", token.c_str());
    std::fflush(stdout);
    g_main_loop_quit(loop);
    return true;
  });
  g_timeout_add(wait_ms, +[](gpointer loop) -> gboolean {
    std::printf("timeout\n");
    std::fflush(stdout);
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  if (gate) {
    single.step_down();
    std::printf("stepped down\n");
    std::fflush(stdout);
    for (int i = 0; i < 2000 && ::access(gate, F_OK) != 0; ++i) ::usleep(10000);
  }
  return 0;
}

int restart(int argc, char** argv) {
  const char* marker = argv[2];
  const char* out = argv[3];
  if (::access(marker, F_OK) != 0) {
    shell::RestartCommand command = shell::compose_restart_command(argc, argv);
    std::ofstream(marker) << ::getpid() << "\n";
    return shell::start_process(command) ? 0 : 3;
  }
  std::ofstream file(std::string(out) + ".tmp", std::ios::binary);
  file << ::getpid() << '\0';
  for (int i = 1; i < argc; ++i) file << argv[i] << '\0';
  file.close();
  std::rename((std::string(out) + ".tmp").c_str(), out);
  return 0;
}

int screenshot(const char* out) {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                  gdk_window_get_height(root));
  bool ok = picture && gdk_pixbuf_save(picture, out, "png", nullptr, nullptr);
  if (picture) g_object_unref(picture);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "instance" && (argc == 4 || argc == 5))
    return instance(argv[2], std::atoi(argv[3]), argc == 5 ? argv[4] : nullptr);
  if (mode == "restart" && argc >= 4) return restart(argc, argv);
  if (mode == "screenshot" && argc == 3) return screenshot(argv[2]);
  std::fprintf(stderr, "usage: helper instance <dir> <wait_ms> [gate] | restart <marker> <out> ...\n");
  return 2;
}
