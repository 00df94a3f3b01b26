// The launcher's only toplevel window in GTK 3: undecorated, 1056 x 727, centred on its
// monitor's work area, showing the splash picture until the splash timers swap the browser in,
// and owning the tray icon with its menu.
//
// The tray icon is a StatusNotifierItem when a StatusNotifierWatcher with a tray host is on the
// bus; otherwise, on X11 only, an XEmbed icon (GtkStatusIcon) when an XEmbed tray runs. With
// neither, add_notify_icon fails, so the page keeps its window. When the icon disappears later
// (the tray host quits) while the window is hidden, the window comes back.
//
// Create it on the main thread after gtk_init; every operation and handler runs there.
#pragma once

#include "api/main_window.hpp"
#include "shell/status_notifier_item.hpp"
#include "shell/window_rules.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct MainWindowOptions {
  // The splash PNG: `splash_png` when not empty, else the GResource at `splash_resource`.
  // Missing or undecodable data means no splash.
  std::string splash_resource = "/launcher/splash.png";
  std::string splash_png;
  // The window's and the tray's icon: `icon_png` when not empty, else the GResource at
  // `icon_resource`; missing means the theme's default.
  std::string icon_resource = "/launcher/icon.png";
  std::string icon_png;
  // The D-Bus address the tray icon is offered on; empty: the session bus.
  std::string tray_bus_address;
};

class MainWindowImpl : public api::MainWindow {
 public:
  // Sets the program name and class (the Wayland app id and the X11 WM class) to the
  // application id, then creates, centres and shows the window with its splash.
  explicit MainWindowImpl(MainWindowOptions options = {});
  // Destroys the window (if still there), the tray icon and the timers.
  ~MainWindowImpl() override;
  MainWindowImpl(const MainWindowImpl&) = delete;
  MainWindowImpl& operator=(const MainWindowImpl&) = delete;

  void* window_handle() const override { return window_; }
  api::WindowRect browser_rect() const override;
  void set_browser_window(void* widget) override;
  bool resize(int cx, int cy) override;
  void hide_splash(unsigned delay_ms) override;
  int show(int show_command) override;
  // Fails with common::win_timeout when no tray host takes the icon (see above).
  bool add_notify_icon() override;
  bool delete_notify_icon() override;
  void begin_move() override;
  void move_to(int x, int y) override;
  void move_by(int dx, int dy) override;
  void minimize() override;
  void close() override;
  int last_error() const override { return last_error_; }
  void set_notify_icon_menu(std::vector<std::string> items, MenuCallback callback) override;
  void clear_menu_callback() override;

  GtkWindow* gtk_window() const { return window_; }
  // Where the engine creates the browser; hand the browser to set_browser_window afterwards.
  GtkContainer* browser_container() const { return overlay_ ? GTK_CONTAINER(overlay_) : nullptr; }
  // Shows the window in its normal state and raises it (a second start of the launcher); the
  // splash timers are left alone.
  void restore();
  // restore() for a second start of the launcher, passing on the activation token the desktop
  // gave that start (xdg-activation on Wayland, the startup notification id on X11; "" for
  // none) so that the window may take the focus. False when the window is gone or close() has
  // been called (it goes on the next idle turn): the asking start then becomes the next launcher.
  bool activate(const std::string& startup_id);
  // Runs once when the window is destroyed (close, the window manager, shutdown): the entry ends
  // its main loop there. Without one, gtk_main_quit is called when gtk_main runs.
  void set_on_destroy(std::function<void()> on_destroy) { on_destroy_ = std::move(on_destroy); }

  // Handlers, called by GTK and by tests.
  void on_splash_timer(unsigned timer_id);  // a splash timer fired: hide_splash(0)
  void on_tray_activate();                  // left click: remove icon, restore and raise
  void on_tray_popup();                     // right click: show the menu (nothing when empty)
  void on_tray_lost();                      // the icon left the tray: forget it, bring back the
                                            // window when it is hidden
  void on_menu_command(int command);        // a menu item was chosen

  // The menu a right click shows now (a floating GtkMenu the caller owns), or null for none.
  GtkWidget* build_menu();

  bool has_splash() const { return splash_ != nullptr; }
  // The splash picture as shown (transparent parts black); null without a splash.
  GdkPixbuf* splash_picture() const {
    return splash_ ? gtk_image_get_pixbuf(GTK_IMAGE(splash_)) : nullptr;
  }
  bool has_notify_icon() const { return tray_ != nullptr || notifier_ != nullptr; }
  // The XEmbed icon (X11 without a StatusNotifierWatcher), else null.
  GtkStatusIcon* status_icon() const { return tray_; }
  // The StatusNotifierItem, else null.
  StatusNotifierItem* notifier_item() const { return notifier_.get(); }
  // The tray menu while it is open (after a right click), else null.
  GtkWidget* open_menu() const { return menu_; }
  // The GLib source of the splash timer with that delay; 0 when not armed.
  guint splash_timer(unsigned delay_ms) const;
  const std::vector<std::string>& menu_items() const { return menu_items_; }
  bool has_menu_callback() const { return static_cast<bool>(menu_callback_); }

 private:
  void create_splash(const MainWindowOptions& options);
  void on_destroyed();
  GDBusConnection* tray_bus();
  bool add_status_icon();

  std::vector<std::string> menu_items_;
  MenuCallback menu_callback_;
  GtkWindow* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* browser_ = nullptr;
  GtkWidget* splash_ = nullptr;
  GtkStatusIcon* tray_ = nullptr;
  bool tray_embedded_ = false;  // the XEmbed icon has been docked
  std::unique_ptr<StatusNotifierItem> notifier_;
  std::string tray_bus_address_;
  GDBusConnection* tray_bus_ = nullptr;
  GtkWidget* menu_ = nullptr;  // the tray menu while it is open
  GdkPixbuf* icon_ = nullptr;
  std::map<unsigned, guint> timers_;  // delay -> GLib source
  guint close_source_ = 0;
  std::optional<Point> pending_move_;  // asked for, not yet confirmed by a configure event
  int last_error_ = 0;
  std::function<void()> on_destroy_;
};

}  // namespace shell
