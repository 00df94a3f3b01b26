// The tray icon as a StatusNotifierItem: the icon and its menu offered on a D-Bus bus (the
// session bus) through the org.kde.StatusNotifierItem and com.canonical.dbusmenu interfaces, to
// the org.kde.StatusNotifierWatcher that hands it to the desktop's tray host (the panels of KDE
// Plasma, GNOME with its AppIndicator extension, and most Wayland desktops).
//
// Main thread only: the objects are served on the thread-default main context of the thread
// that created the item, and every handler runs there, from an idle callback of its own (never
// inside a D-Bus dispatch), so a handler may destroy the item.
#pragma once

#include "shell/dbus_menu.hpp"
#include "shell/window_rules.hpp"

#include <gio/gio.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace shell {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

// What a tray host on the bus can take, as far as the bus tells.
enum class TrayHostState {
  no_bus,      // no connection
  no_watcher,  // nobody owns org.kde.StatusNotifierWatcher
  no_host,     // a watcher, but it has no host that shows items
  ready,       // a watcher with a host
};

// Asks the bus (a few blocking calls, each bounded by timeout_ms; none of them calls back into
// this process, so they cannot wait on our own main loop).
TrayHostState query_tray_host(GDBusConnection* bus, int timeout_ms = 1000);

// An ARGB32 picture in network byte order, as IconPixmap carries it.
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> argb;
};
IconPixmap icon_pixmap(GdkPixbuf* picture);

class StatusNotifierItem {
 public:
  struct Handlers {
    std::function<void()> activate;         // the primary action (a left click on the icon)
    std::function<void()> context_menu;     // a host without dbusmenu asks for the menu
    std::function<void(int)> menu_command;  // a menu item was clicked: its command (60 + i)
    std::function<void()> lost;             // the watcher quit or refused the item: the icon
                                            // is gone from the tray
  };

  // Takes a name of its own on bus, exports the item and its menu and asks the watcher to
  // register it. The watcher's answer arrives later: a refusal reaches handlers.lost. Null when
  // the name or the objects cannot be had; `error` then says why.
  static std::unique_ptr<StatusNotifierItem> create(GDBusConnection* bus, GdkPixbuf* icon,
                                                    const std::string& title, Handlers handlers,
                                                    std::string* error = nullptr);
  // Withdraws the objects and releases the name: the watcher drops the icon.
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // The menu a host shows from now on (the host is told that the layout changed).
  void set_menu(const std::vector<TrayMenuEntry>& entries);

  // The bus name the item is registered under ("org.kde.StatusNotifierItem-<pid>-<n>").
  const std::string& bus_name() const { return bus_name_; }
  // True once the watcher has accepted the item.
  bool registered() const { return registered_; }
  // The activation token the host handed over with the last click (empty when none, or when it
  // was not a plain token: see is_activation_token).
  const std::string& activation_token() const { return activation_token_; }

 private:
  StatusNotifierItem(GDBusConnection* bus, Handlers handlers);
  bool start(std::string* error);
  void post(std::function<void()> handler);

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError**, gpointer self);

  GDBusConnection* bus_ = nullptr;
  Handlers handlers_;
  std::string bus_name_;
  std::string title_;
  IconPixmap pixmap_;
  std::unique_ptr<DbusMenu> menu_;  // the menu's object, at kMenuPath
  guint item_id_ = 0;
  guint watch_id_ = 0;
  guint host_signal_id_ = 0;
  bool name_owned_ = false;
  bool registered_ = false;
  std::string activation_token_;
  GCancellable* cancellable_ = nullptr;
  std::set<guint> posted_;  // idle sources still to run
};

}  // namespace shell
