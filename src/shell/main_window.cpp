// The main window: creating it, the splash, showing, moving and closing it (its tray icon and
// menu: main_window_tray.cpp).
#include "shell/main_window.hpp"

#include "common/error.hpp"
#include "shell/app_id.hpp"
#include "shell/window_rules.hpp"

#include <gdk/gdkx.h>

#include <string>
#include <utility>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace shell {
namespace {

struct TimerTick {
  MainWindowImpl* window;
  unsigned id;
};

// The splash picture from PNG bytes, with transparent parts over black (as the picture control
// shows them); null when the bytes are not a PNG that decodes.
GdkPixbuf* decode_splash(GBytes* bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  gsize size = 0;
  auto* data = static_cast<const guchar*>(g_bytes_get_data(bytes, &size));
  GdkPixbuf* picture = nullptr;
  bool ok = size > 0 && gdk_pixbuf_loader_write(loader, data, size, nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  if (ok) picture = gdk_pixbuf_loader_get_pixbuf(loader);
  GdkPixbuf* result = nullptr;
  if (picture && !gdk_pixbuf_get_has_alpha(picture)) {
    result = GDK_PIXBUF(g_object_ref(picture));
  } else if (picture) {
    int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
    result = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (result) {
      gdk_pixbuf_fill(result, 0x000000ff);
      gdk_pixbuf_composite(picture, result, 0, 0, width, height, 0, 0, 1, 1, GDK_INTERP_NEAREST,
                           255);
    }
  }
  g_object_unref(loader);
  return result;
}

bool is_iconified(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

// ShowWindow without the splash timer.
void apply_show(GtkWindow* window, int command) {
  GtkWidget* widget = GTK_WIDGET(window);
  switch (command) {
    case api::MainWindow::sw_hide:
      gtk_widget_hide(widget);
      break;
    case api::MainWindow::sw_shownormal:
    case api::MainWindow::sw_restore:
    case api::MainWindow::sw_showdefault:
      gtk_window_deiconify(window);
      gtk_window_unmaximize(window);
      gtk_window_present(window);
      break;
    case api::MainWindow::sw_shownoactivate:
      gtk_window_deiconify(window);
      gtk_window_unmaximize(window);
      gtk_widget_show(widget);
      break;
    case api::MainWindow::sw_showminimized:
    case api::MainWindow::sw_minimize:
    case api::MainWindow::sw_showminnoactive:
    case api::MainWindow::sw_forceminimize:
      gtk_window_iconify(window);
      gtk_widget_show(widget);
      break;
    case api::MainWindow::sw_maximize:
      gtk_window_maximize(window);
      gtk_window_present(window);
      break;
    case api::MainWindow::sw_show:
      gtk_widget_show(widget);
      if (!is_iconified(window)) gtk_window_present(window);
      break;
    case api::MainWindow::sw_showna:
      gtk_widget_show(widget);
      break;
    default:
      break;  // not a show command
  }
}

}  // namespace

MainWindowImpl::MainWindowImpl(MainWindowOptions options)
    : tray_bus_address_(std::move(options.tray_bus_address)) {
  // The application id names our toplevels: the Wayland app id is the program name, the X11
  // WM class is name and class. The desktop links the window to its entry by it.
  g_set_prgname(kAppId);
  gdk_set_program_class(kAppId);
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, "Launcher");
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  if (!options.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(options.icon_png.data()),
                                options.icon_png.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    if (ok && gdk_pixbuf_loader_get_pixbuf(loader))
      icon_ = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    g_object_unref(loader);
  } else if (!options.icon_resource.empty()) {
    icon_ = gdk_pixbuf_new_from_resource(options.icon_resource.c_str(), nullptr);
  }
  if (icon_) gtk_window_set_icon(window_, icon_);

  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  create_splash(options);

  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<MainWindowImpl*>(self)->on_destroyed();
                   }),
                   this);
  g_signal_connect(window_, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<MainWindowImpl*>(self)->pending_move_.reset();
                     return FALSE;
                   }),
                   this);

  // Centred on the work area of the monitor at the window's first place, (0, 0).
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  if (GdkMonitor* monitor = display ? gdk_display_get_monitor_at_point(display, 0, 0) : nullptr) {
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    Point at = center_in_work_area({work.x, work.y, work.x + work.width, work.y + work.height},
                                   kWindowWidth, kWindowHeight);
    gtk_window_move(window_, at.x, at.y);
  }
  gtk_widget_show_all(GTK_WIDGET(window_));
}

MainWindowImpl::~MainWindowImpl() {
  for (auto& [delay, source] : timers_) g_source_remove(source);
  timers_.clear();
  if (close_source_) g_source_remove(close_source_);
  if (menu_) gtk_widget_destroy(menu_);
  if (has_notify_icon()) delete_notify_icon();
  if (tray_bus_) g_object_unref(tray_bus_);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  if (icon_) g_object_unref(icon_);
}

void MainWindowImpl::create_splash(const MainWindowOptions& options) {
  GBytes* bytes = nullptr;
  if (!options.splash_png.empty())
    bytes = g_bytes_new(options.splash_png.data(), options.splash_png.size());
  else if (!options.splash_resource.empty())
    bytes = g_resources_lookup_data(options.splash_resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                    nullptr);
  if (!bytes) return;
  GdkPixbuf* picture = decode_splash(bytes);
  g_bytes_unref(bytes);
  if (!picture) return;
  splash_ = gtk_image_new_from_pixbuf(picture);
  g_object_unref(picture);
  // The picture keeps its own size at the top-left corner, over the browser.
  gtk_widget_set_halign(splash_, GTK_ALIGN_START);
  gtk_widget_set_valign(splash_, GTK_ALIGN_START);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), splash_);
}

api::WindowRect MainWindowImpl::browser_rect() const {
  return {kWindowWidth, kWindowHeight, 2 * kWindowWidth, 2 * kWindowHeight};
}

void MainWindowImpl::set_browser_window(void* widget) {
  auto* view = static_cast<GtkWidget*>(widget);
  if (!view || !overlay_ || view == browser_) return;
  if (browser_) gtk_container_remove(GTK_CONTAINER(overlay_), browser_);
  // The browser fills the window under the splash; with no splash it is in view at once.
  if (gtk_widget_get_parent(view) != overlay_) {
    g_object_ref(view);
    if (GtkWidget* parent = gtk_widget_get_parent(view))
      gtk_container_remove(GTK_CONTAINER(parent), view);
    gtk_container_add(GTK_CONTAINER(overlay_), view);
    g_object_unref(view);
  }
  browser_ = view;
  gtk_widget_show(view);
  if (!splash_) gtk_widget_grab_focus(view);
}

bool MainWindowImpl::resize(int cx, int cy) {
  hide_splash(100);
  if (!window_) {
    last_error_ = common::win_invalid_window_handle;
    return false;
  }
  // GTK refuses sizes below one pixel.
  gtk_window_resize(window_, cx > 0 ? cx : 1, cy > 0 ? cy : 1);
  return true;
}

void MainWindowImpl::hide_splash(unsigned delay_ms) {
  if (!splash_) return;
  if (delay_ms != 0) {
    // One timer per delay; arming it again starts its period anew.
    if (auto it = timers_.find(delay_ms); it != timers_.end()) g_source_remove(it->second);
    timers_[delay_ms] = g_timeout_add_full(
        G_PRIORITY_DEFAULT, delay_ms,
        +[](gpointer data) -> gboolean {
          auto* tick = static_cast<TimerTick*>(data);
          tick->window->timers_.erase(tick->id);
          tick->window->on_splash_timer(tick->id);
          return G_SOURCE_REMOVE;  // later ticks would find the splash gone and do nothing
        },
        new TimerTick{this, delay_ms},
        +[](gpointer data) { delete static_cast<TimerTick*>(data); });
    return;
  }
  gtk_widget_destroy(splash_);
  splash_ = nullptr;
  if (browser_) gtk_widget_grab_focus(browser_);
}

void MainWindowImpl::on_splash_timer(unsigned) {
  hide_splash(0);
}

guint MainWindowImpl::splash_timer(unsigned delay_ms) const {
  auto it = timers_.find(delay_ms);
  return it == timers_.end() ? 0 : it->second;
}

int MainWindowImpl::show(int show_command) {
  hide_splash(100);
  if (!window_) return 0;
  int was_visible = gtk_widget_get_visible(GTK_WIDGET(window_)) ? 1 : 0;
  apply_show(window_, show_command);
  return was_visible;
}

void MainWindowImpl::restore() {
  if (!window_) return;
  apply_show(window_, sw_restore);
  gtk_window_present(window_);
}

bool MainWindowImpl::activate(const std::string& startup_id) {
  // A window that close() will destroy on the next idle turn is as good as gone: a start told
  // "restored" now would leave the player with no launcher at all.
  if (!window_ || close_source_) return false;
  if (!startup_id.empty()) {
#ifdef GDK_WINDOWING_WAYLAND
    // The token xdg-activation uses when GDK next asks the compositor for the focus.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    if (GDK_IS_WAYLAND_DISPLAY(display))
      gdk_wayland_display_set_startup_notification_id(display, startup_id.c_str());
#endif
    gtk_window_set_startup_id(window_, startup_id.c_str());
  }
  restore();
  // Mapping a hidden window again uses the id up; the window keeps it (_NET_STARTUP_ID on X11).
  if (!startup_id.empty()) gtk_window_set_startup_id(window_, startup_id.c_str());
  return true;
}

void MainWindowImpl::begin_move() {
  if (!window_) return;
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = gdk_display_get_default_seat(display);  // none on a compositor without input
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // X11 knows screen coordinates; elsewhere (Wayland) the pointer is read over our own window
  // and the compositor places the window itself.
  GdkWindow* root = GDK_IS_X11_DISPLAY(display)
                        ? gdk_screen_get_root_window(gtk_widget_get_screen(widget))
                        : gtk_widget_get_window(widget);
  if (!pointer || !root) return;
  int x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position(root, pointer, &x, &y, &mask);
  // The move follows the held left button; with the button already up there is nothing to do.
  if (!(mask & GDK_BUTTON1_MASK)) return;
  gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
}

void MainWindowImpl::move_to(int x, int y) {
  if (!window_) return;
  gtk_window_move(window_, x, y);
  pending_move_ = Point{x, y};
}

void MainWindowImpl::move_by(int dx, int dy) {
  if (!window_) return;
  // A move asked for but not yet seen by the server is where the window is going to be.
  Point at;
  if (pending_move_)
    at = *pending_move_;
  else
    gtk_window_get_position(window_, &at.x, &at.y);
  move_to(at.x + dx, at.y + dy);
}

void MainWindowImpl::minimize() {
  if (window_) gtk_window_iconify(window_);
}

void MainWindowImpl::close() {
  if (!window_ || close_source_) return;
  close_source_ = g_idle_add(
      +[](gpointer self) -> gboolean {
        auto* window = static_cast<MainWindowImpl*>(self);
        window->close_source_ = 0;
        if (window->window_) gtk_widget_destroy(GTK_WIDGET(window->window_));
        return G_SOURCE_REMOVE;
      },
      this);
}

void MainWindowImpl::on_destroyed() {
  for (auto& [delay, source] : timers_) g_source_remove(source);
  timers_.clear();
  window_ = nullptr;
  overlay_ = nullptr;
  browser_ = nullptr;
  splash_ = nullptr;
  if (on_destroy_)
    on_destroy_();
  else if (gtk_main_level() > 0)
    gtk_main_quit();
}

}  // namespace shell
