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
//   helper sni-watcher <lifetime_ms> [no-host]
//       A StatusNotifierWatcher on the session bus ($DBUS_SESSION_BUS_ADDRESS) with a tray host
//       (or, with no-host, without one). Prints "ready" once it owns its name, then
//       "registered <service>" and "unregistered <service>" as items come and go. SIGUSR1: the
//       host leaves (prints "host gone"). Ends on SIGTERM or after lifetime_ms.
#include "shell/process.hpp"
#include "shell/single_instance.hpp"

#include "testing/wait.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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
  g_timeout_add(
      wait_ms,
      +[](gpointer loop) -> gboolean {
        std::printf("timeout\n");
        std::fflush(stdout);
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  if (gate) {
    single.step_down();
    std::printf("stepped down\n");
    std::fflush(stdout);
    testing_support::wait_until([&] { return ::access(gate, F_OK) == 0; },
                                std::chrono::seconds(20));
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

// The watcher's state: registered services and the bus-name watches that drop them.
struct Watcher {
  GDBusConnection* bus = nullptr;
  bool host = true;
  std::map<std::string, guint> items;  // service -> name watch
  GMainLoop* loop = nullptr;
};

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void watcher_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                  const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                  gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  if (std::string(method) != "RegisterStatusNotifierItem") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  const char* given = nullptr;
  g_variant_get(parameters, "(&s)", &given);
  // A bus name, or an object path on the caller's connection.
  std::string name = given[0] == '/' ? sender : given;
  std::string service = given[0] == '/' ? name + given : name;
  if (!watcher->items.count(service)) {
    struct Gone {
      Watcher* watcher;
      std::string service;
    };
    watcher->items[service] = g_bus_watch_name_on_connection(
        bus, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        +[](GDBusConnection* bus, const gchar*, gpointer data) {
          auto* gone = static_cast<Gone*>(data);
          Watcher* watcher = gone->watcher;
          std::string service = gone->service;
          auto it = watcher->items.find(service);
          if (it == watcher->items.end()) return;
          guint watch = it->second;
          watcher->items.erase(it);
          g_dbus_connection_emit_signal(
              bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
              "StatusNotifierItemUnregistered", g_variant_new("(s)", service.c_str()), nullptr);
          say("unregistered " + service);
          g_bus_unwatch_name(watch);  // frees gone
        },
        new Gone{watcher, service}, +[](gpointer data) { delete static_cast<Gone*>(data); });
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service.c_str()), nullptr);
    say("registered " + service);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* property, GError**, gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(watcher->host);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (auto& [service, watch] : watcher->items) g_variant_builder_add(&list, "s", service.c_str());
  return g_variant_builder_end(&list);
}

int sni_watcher(unsigned lifetime_ms, bool host) {
  Watcher watcher;
  watcher.host = host;
  watcher.loop = g_main_loop_new(nullptr, FALSE);
  watcher.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!watcher.bus) return 1;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&watcher_call, &watcher_property, nullptr, {}};
  g_dbus_connection_register_object(watcher.bus, "/StatusNotifierWatcher", info->interfaces[0],
                                    &vtable, &watcher, nullptr, nullptr);
  g_bus_own_name_on_connection(
      watcher.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      +[](GDBusConnection*, const gchar*, gpointer) { say("ready"); },
      +[](GDBusConnection*, const gchar*, gpointer loop) {
        say("name lost");
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
      },
      watcher.loop, nullptr);
  auto quit = +[](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, watcher.loop);
  g_unix_signal_add(
      SIGUSR1,
      +[](gpointer data) -> gboolean {
        auto* watcher = static_cast<Watcher*>(data);
        watcher->host = false;
        g_dbus_connection_emit_signal(watcher->bus, nullptr, "/StatusNotifierWatcher",
                                      "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierHostUnregistered", nullptr, nullptr);
        g_dbus_connection_flush_sync(watcher->bus, nullptr, nullptr);
        say("host gone");
        return G_SOURCE_CONTINUE;
      },
      &watcher);
  g_timeout_add(lifetime_ms, quit, watcher.loop);
  g_main_loop_run(watcher.loop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "instance" && (argc == 4 || argc == 5))
    return instance(argv[2], std::atoi(argv[3]), argc == 5 ? argv[4] : nullptr);
  if (mode == "restart" && argc >= 4) return restart(argc, argv);
  if (mode == "screenshot" && argc == 3) return screenshot(argv[2]);
  if (mode == "sni-watcher" && (argc == 3 || argc == 4))
    return sni_watcher(std::atoi(argv[2]), !(argc == 4 && std::string(argv[3]) == "no-host"));
  std::fprintf(stderr,
               "usage: helper instance <dir> <wait_ms> [gate] | restart <marker> <out> ... | "
               "sni-watcher <lifetime_ms> [no-host]\n");
  return 2;
}
