/*
 * Shows the launcher as a StatusNotifierItem tray icon over D-Bus: it exports the item object and
 * a DbusMenu, takes a bus name of its own and registers that name with the watcher.
 * query_tray_host tells beforehand whether a watcher with a host is present, and icon_pixmap turns
 * a GdkPixbuf into the ARGB bytes of the IconPixmap property. Bus callbacks never run the caller's
 * handlers directly: method calls, menu clicks and the loss of the watcher or its host all go
 * through post(), which queues them as idle sources because a handler may destroy the item. The
 * destructor cancels pending calls and drops queued handlers before it unexports anything.
 */
#include "shell/status_notifier_item.hpp"

#include "shell/activation_token.hpp"
#include "shell/app_id.hpp"
#include "shell/dbus_menu.hpp"

#include <unistd.h>

#include <utility>

namespace shell {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// A blocking call on the bus with a bounded wait; null on any failure.
GVariant* call_sync(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                    const char* method, GVariant* parameters, const char* reply_type,
                    int timeout_ms) {
  // NO_AUTO_START keeps a query from starting a service that is not running; the error is dropped,
  // and a reply of a type other than reply_type also gives null.
  return g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                     reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, nullptr);
}

// Builds the array of (width, height, bytes) entries the item's pixmap properties use; an empty
// pixmap gives an empty array rather than an entry of size zero.
GVariant* pixmap_variant(const IconPixmap& pixmap) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (!pixmap.argb.empty()) {
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&list);
}

}  // namespace

TrayHostState query_tray_host(GDBusConnection* bus, int timeout_ms) {
  // States are checked in order: a missing or closed connection or an unanswered NameHasOwner
  // gives no_bus, an unowned watcher name gives no_watcher, and an IsStatusNotifierHostRegistered
  // that is false or not a boolean gives no_host.
  if (!bus || g_dbus_connection_is_closed(bus)) return TrayHostState::no_bus;
  GVariant* owned =
      call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", g_variant_new("(s)", kWatcherName), "(b)", timeout_ms);
  if (!owned) return TrayHostState::no_bus;
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (!has_owner) return TrayHostState::no_watcher;
  GVariant* host = call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), "(v)", timeout_ms);
  if (!host) return TrayHostState::no_host;  // a watcher that cannot say has no host for us
  GVariant* value = nullptr;
  g_variant_get(host, "(v)", &value);
  bool registered =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(host);
  return registered ? TrayHostState::ready : TrayHostState::no_host;
}

IconPixmap icon_pixmap(GdkPixbuf* picture) {
  IconPixmap pixmap;
  // Only 8-bit RGB pixbufs are converted; anything else, or null, gives an empty pixmap, and the
  // item then names a themed icon instead.
  if (!picture || gdk_pixbuf_get_colorspace(picture) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(picture) != 8)
    return pixmap;
  pixmap.width = gdk_pixbuf_get_width(picture);
  pixmap.height = gdk_pixbuf_get_height(picture);
  int stride = gdk_pixbuf_get_rowstride(picture);
  int channels = gdk_pixbuf_get_n_channels(picture);
  bool alpha = gdk_pixbuf_get_has_alpha(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  // Rows are addressed through the rowstride, which may exceed width times channels because of
  // padding: a 3-pixel RGB row holds 9 bytes but may have a stride of 12.
  pixmap.argb.reserve(static_cast<std::size_t>(pixmap.width) * pixmap.height * 4);
  for (int y = 0; y < pixmap.height; ++y) {
    for (int x = 0; x < pixmap.width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      // Each pixel becomes A, R, G, B in that byte order; a pixbuf without alpha is opaque, so RGB
      // 10, 20, 30 gives ff 0a 14 1e.
      pixmap.argb.push_back(alpha ? p[3] : 0xff);
      pixmap.argb.push_back(p[0]);
      pixmap.argb.push_back(p[1]);
      pixmap.argb.push_back(p[2]);
    }
  }
  return pixmap;
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, Handlers handlers)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      handlers_(std::move(handlers)),
      menu_(std::make_unique<DbusMenu>([this](int id) {
        // Menu clicks are posted to idle rather than run inside the menu's D-Bus dispatch; the
        // handler is copied now, so the queued call keeps the command that was set at the time of
        // the click.
        if (!handlers_.menu_command) return;
        std::function<void(int)> command = handlers_.menu_command;
        post([command, id] { command(id); });
      })),
      cancellable_(g_cancellable_new()) {}

std::unique_ptr<StatusNotifierItem> StatusNotifierItem::create(GDBusConnection* bus,
                                                               GdkPixbuf* icon,
                                                               const std::string& title,
                                                               Handlers handlers,
                                                               std::string* error) {
  if (!bus) {
    if (error) *error = "no bus";
    return nullptr;
  }
  // The item gets its title and pixmap before start(); when start fails, the unique_ptr runs the
  // destructor's clean-up, and *error says why.
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(bus, std::move(handlers)));
  item->title_ = title;
  item->pixmap_ = icon_pixmap(icon);
  if (!item->start(error)) return nullptr;
  return item;
}

bool StatusNotifierItem::start(std::string* error) {
  // The process id and a per-process counter keep each item's name apart: the second item of
  // process 4242 takes org.kde.StatusNotifierItem-4242-2.
  static unsigned counter = 0;
  bus_name_ =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);

  // The objects first, so the watcher finds them as soon as it knows the name.
  static const GDBusInterfaceVTable item_vtable = {&on_item_call, &on_item_property, nullptr, {}};
  GError* failure = nullptr;
  item_id_ = g_dbus_connection_register_object(
      bus_, kItemPath, g_dbus_node_info_lookup_interface(introspection(), kItemInterface),
      &item_vtable, this, nullptr, &failure);
  if (!item_id_ || !menu_->export_object(bus_, kMenuPath, &failure)) {
    if (error) *error = failure ? failure->message : "objects not exported";
    g_clear_error(&failure);
    return false;
  }

  // A name of our own: the watcher drops the item when it is released.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &failure);
  // With no reply, result stays 0, so a failed call is handled like a name that was not granted,
  // with the call's error as the message.
  guint32 result = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  if (result != 1 /* primary owner */) {
    if (error) *error = failure ? failure->message : "bus name taken: " + bus_name_;
    g_clear_error(&failure);
    return false;
  }
  // Set only once the name is ours, so the destructor releases only a name this item owns.
  name_owned_ = true;

  // The icon is gone when the watcher goes (a tray host quit, the desktop restarts).
  watch_id_ = g_bus_watch_name_on_connection(
      bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      +[](GDBusConnection*, const gchar*, gpointer self) {
        // This is the name-vanished handler; GLib also calls it right after the watch starts when
        // no one owns the watcher's name, so a missing watcher is reported through lost as well.
        auto* item = static_cast<StatusNotifierItem*>(self);
        item->post(item->handlers_.lost);
      },
      this, nullptr);
  // ... and when the watcher is left without a host.
  host_signal_id_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kWatcherName, "StatusNotifierHostUnregistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
          gpointer self) {
        auto* item = static_cast<StatusNotifierItem*>(self);
        // Losing one host need not leave the watcher without any, so the watcher is asked again;
        // the call is bound to cancellable_, so a reply arriving after the item is gone comes back
        // cancelled.
        g_dbus_connection_call(
            item->bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, item->cancellable_,
            +[](GObject* bus, GAsyncResult* result, gpointer self) {
              GError* failure = nullptr;
              GVariant* reply =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &failure);
              // Cancellation is checked before self is touched, since a cancelled call means the
              // destructor has run.
              bool cancelled = g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED);
              g_clear_error(&failure);
              if (cancelled) return;  // the item is gone already
              bool host = false;
              if (reply) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                       g_variant_get_boolean(value);
                g_variant_unref(value);
                g_variant_unref(reply);
              }
              auto* item = static_cast<StatusNotifierItem*>(self);
              // A failed query counts like a false answer: lost is posted.
              if (!host) item->post(item->handlers_.lost);
            },
            item);
      },
      this, nullptr);

  // Registration runs asynchronously with a 5-second bound; registered_ turns true only once the
  // watcher answers.
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
      cancellable_,
      +[](GObject* bus, GAsyncResult* result, gpointer self) {
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &failure);
        bool cancelled = g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (failure && !cancelled) g_warning("tray icon not registered: %s", failure->message);
        g_clear_error(&failure);
        if (cancelled) return;
        auto* item = static_cast<StatusNotifierItem*>(self);
        if (reply) {
          item->registered_ = true;
          g_variant_unref(reply);
        } else {
          // A refused or unanswered registration is reported through lost, after a warning in the
          // log.
          item->post(item->handlers_.lost);
        }
      },
      this);
  return true;
}

StatusNotifierItem::~StatusNotifierItem() {
  // Cancelling first makes pending bus replies arrive as cancelled, so their callbacks return
  // without touching the freed item.
  g_cancellable_cancel(cancellable_);
  // Removing each queued idle source also runs its destroy function, which frees the Posted record
  // with its handler.
  for (guint source : posted_) g_source_remove(source);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (host_signal_id_) g_dbus_connection_signal_unsubscribe(bus_, host_signal_id_);
  if (item_id_) g_dbus_connection_unregister_object(bus_, item_id_);
  menu_->unexport();
  // ReleaseName is sent without waiting and without a callback, since nothing of the item may be
  // used afterwards; the bus is unreferenced last, after every call that needs it.
  if (name_owned_)
    g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
  g_object_unref(cancellable_);
  g_object_unref(bus_);
}

void StatusNotifierItem::post(std::function<void()> handler) {
  // An empty handler, one the caller did not set, queues nothing.
  if (!handler) return;
  struct Posted {
    StatusNotifierItem* item;
    std::function<void()> handler;
    guint source = 0;
  };
  auto* posted = new Posted{this, std::move(handler)};
  posted->source = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        // The source leaves posted_ before the handler runs, because the handler may destroy the
        // item, and the destructor must not then remove the source being dispatched.
        posted->item->posted_.erase(posted->source);
        std::function<void()> handler = std::move(posted->handler);
        handler();  // may destroy the item
        // G_SOURCE_REMOVE ends the source, whose destroy function then deletes Posted.
        return G_SOURCE_REMOVE;
      },
      posted, +[](gpointer data) { delete static_cast<Posted*>(data); });
  // The id is recorded right after g_idle_add_full returns; a callback dispatched by the main loop
  // after this returns finds its id in posted_.
  posted_.insert(posted->source);
}

void StatusNotifierItem::set_menu(const std::vector<TrayMenuEntry>& entries) {
  menu_->set_entries(entries);
}

void StatusNotifierItem::on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  std::string name = method;
  if (name == "ProvideXdgActivationToken") {
    const char* token = nullptr;
    // &s borrows the string from parameters; it is copied into activation_token_ before the call
    // is answered.
    g_variant_get(parameters, "(&s)", &token);
    // A token that is not plain is dropped, and so is any earlier one: it was for another click.
    item->activation_token_ = is_activation_token(token) ? token : "";
  }
  // Every method, SecondaryActivate and Scroll included, gets an empty reply at once; the handlers
  // run later from idle, never inside the bus dispatch.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate")
    item->post(item->handlers_.activate);
  else if (name == "ContextMenu")
    item->post(item->handlers_.context_menu);
  // SecondaryActivate (a middle click) and Scroll do nothing.
}

GVariant* StatusNotifierItem::on_item_property(GDBusConnection*, const gchar*, const gchar*,
                                               const gchar*, const gchar* property, GError**,
                                               gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  std::string name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(kAppId);
  if (name == "Title") return g_variant_new_string(item->title_.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  // With a pixmap the name is empty, so the host draws IconPixmap; without one a generic themed
  // icon is named.
  if (name == "IconName")
    return g_variant_new_string(item->pixmap_.argb.empty() ? "application-x-executable" : "");
  if (name == "IconPixmap") return pixmap_variant(item->pixmap_);
  // Properties without content still return a value of their declared type: empty pixmap arrays
  // and empty strings.
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
    return pixmap_variant(IconPixmap{});
  if (name == "ToolTip")  // the icon has no tooltip
    return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant(IconPixmap{}), "", "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);  // a left click activates
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return g_variant_new_string("");  // IconThemePath, OverlayIconName, Attention*Name
}

}  // namespace shell
