// The main window's tray icon and its menu: a StatusNotifierItem where a tray host watches the
// bus, else the XEmbed icon on X11 (see shell/main_window.hpp).
#include "shell/main_window.hpp"

#include "common/error.hpp"

#include <gdk/gdkx.h>

#include <string>
#include <utility>

namespace shell {
namespace {

// True when an XEmbed system tray (a tray manager) runs on this X11 display's screen.
bool xembed_tray_present(GdkDisplay* display) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

}  // namespace

GDBusConnection* MainWindowImpl::tray_bus() {
  if (tray_bus_ && !g_dbus_connection_is_closed(tray_bus_)) return tray_bus_;
  g_clear_object(&tray_bus_);
  if (tray_bus_address_.empty()) {
    tray_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  } else {
    tray_bus_ = g_dbus_connection_new_for_address_sync(
        tray_bus_address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  // The launcher outlives its session bus (the icon is then gone, see on_tray_lost).
  if (tray_bus_) g_dbus_connection_set_exit_on_close(tray_bus_, FALSE);
  return tray_bus_;
}

bool MainWindowImpl::add_notify_icon() {
  if (has_notify_icon()) {
    last_error_ = common::win_already_exists;
    return false;
  }
  GDBusConnection* bus = tray_bus();
  TrayHostState host = query_tray_host(bus);
  if (host == TrayHostState::ready) {
    StatusNotifierItem::Handlers handlers{
        .activate = [this] { on_tray_activate(); },
        .context_menu = [this] { on_tray_popup(); },
        .menu_command = [this](int command) { on_menu_command(command); },
        .lost = [this] { on_tray_lost(); },
    };
    std::string error;
    notifier_ = StatusNotifierItem::create(bus, icon_, "Launcher", std::move(handlers), &error);
    if (!notifier_) {
      g_warning("tray icon: %s", error.c_str());
      last_error_ = common::win_timeout;
      return false;
    }
    notifier_->set_menu(build_tray_menu(menu_items_));
    return true;
  }
  // The XEmbed icon stands in on X11 only, and only where no watcher runs: a desktop with a
  // watcher shows StatusNotifierItems and at best proxies XEmbed icons.
  GdkDisplay* display = gdk_display_get_default();
  if (host == TrayHostState::no_host || !xembed_tray_present(display)) {
    last_error_ = common::win_timeout;
    return false;
  }
  return add_status_icon();
}

bool MainWindowImpl::add_status_icon() {
  tray_ = icon_ ? gtk_status_icon_new_from_pixbuf(icon_)
                : gtk_status_icon_new_from_icon_name("application-x-executable");
  if (!tray_) {
    last_error_ = common::win_invalid_window_handle;
    return false;
  }
  tray_embedded_ = false;
  g_signal_connect(tray_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                     static_cast<MainWindowImpl*>(self)->on_tray_activate();
                   }),
                   this);
  g_signal_connect(tray_, "popup-menu",
                   G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                     static_cast<MainWindowImpl*>(self)->on_tray_popup();
                   }),
                   this);
  // Docked once, then undocked: the tray went away with the icon.
  g_signal_connect(tray_, "notify::embedded",
                   G_CALLBACK(+[](GtkStatusIcon* icon, GParamSpec*, gpointer self) {
                     auto* window = static_cast<MainWindowImpl*>(self);
                     if (gtk_status_icon_is_embedded(icon))
                       window->tray_embedded_ = true;
                     else if (window->tray_embedded_)
                       window->on_tray_lost();
                   }),
                   this);
  gtk_status_icon_set_title(tray_, "Launcher");
  gtk_status_icon_set_visible(tray_, TRUE);
  return true;
}

bool MainWindowImpl::delete_notify_icon() {
  if (notifier_) {
    notifier_.reset();
    return true;
  }
  if (!tray_) {
    last_error_ = common::win_element_not_found;
    return false;
  }
  GtkStatusIcon* tray = std::exchange(tray_, nullptr);
  g_signal_handlers_disconnect_by_data(tray, this);
  gtk_status_icon_set_visible(tray, FALSE);
  g_object_unref(tray);
  return true;
}

void MainWindowImpl::on_tray_lost() {
  if (!has_notify_icon()) return;
  delete_notify_icon();
  // A window hidden to the tray would be out of the player's reach.
  if (window_ && !gtk_widget_get_visible(GTK_WIDGET(window_))) restore();
}

void MainWindowImpl::on_tray_activate() {
  // The host's activation token lets the window come to the front (Wayland's xdg-activation).
  std::string token = notifier_ ? notifier_->activation_token() : std::string();
  delete_notify_icon();
  if (window_ && !token.empty()) gtk_window_set_startup_id(window_, token.c_str());
  restore();
}

GtkWidget* MainWindowImpl::build_menu() {
  std::vector<TrayMenuEntry> entries = build_tray_menu(menu_items_);
  if (entries.empty()) return nullptr;
  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuEntry& entry : entries) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new()
                                      : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!entry.separator) {
      g_object_set_data(G_OBJECT(item), "launcher-command", GINT_TO_POINTER(entry.command));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                         int command =
                             GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "launcher-command"));
                         static_cast<MainWindowImpl*>(self)->on_menu_command(command);
                       }),
                       this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void MainWindowImpl::on_tray_popup() {
  GtkWidget* menu = build_menu();
  if (!menu) return;
  if (menu_) gtk_widget_destroy(menu_);
  menu_ = menu;
  // Destroyed once closed, after the chosen item has been activated.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer self) {
                     auto* window = static_cast<MainWindowImpl*>(self);
                     if (window->menu_ == GTK_WIDGET(shell)) window->menu_ = nullptr;
                     g_idle_add(
                         +[](gpointer menu) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(menu));
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   this);
  gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
}

void MainWindowImpl::on_menu_command(int command) {
  int position = reported_menu_position(command);
  if (position < 0 || !menu_callback_) return;
  MenuCallback callback = menu_callback_;  // the callback may replace the menu
  callback(position);
}

void MainWindowImpl::set_notify_icon_menu(std::vector<std::string> items, MenuCallback callback) {
  menu_items_ = std::move(items);
  menu_callback_ = std::move(callback);
  if (notifier_) notifier_->set_menu(build_tray_menu(menu_items_));
}

void MainWindowImpl::clear_menu_callback() {
  menu_callback_ = nullptr;
}

}  // namespace shell
