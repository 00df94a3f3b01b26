#include "shell/status_notifier_item.hpp"

#include "shell/activation_token.hpp"
#include "shell/app_id.hpp"

#include <unistd.h>

#include <utility>

namespace shell {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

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
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// A blocking call on the bus with a bounded wait; null on any failure.
GVariant* call_sync(GDBusConnection* bus, const char* name, const char* path,
                    const char* interface, const char* method, GVariant* parameters,
                    const char* reply_type, int timeout_ms) {
  return g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                     reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr,
                                     nullptr);
}

GVariant* pixmap_variant(const IconPixmap& pixmap) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (!pixmap.argb.empty()) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(),
                                                pixmap.argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&list);
}

std::set<std::string> string_set(GVariant* strings) {
  std::set<std::string> set;
  GVariantIter iter;
  const char* text = nullptr;
  g_variant_iter_init(&iter, strings);
  while (g_variant_iter_next(&iter, "&s", &text)) set.insert(text);
  return set;
}

bool wanted(const std::set<std::string>& names, const char* name) {
  return names.empty() || names.count(name) > 0;
}

}  // namespace

TrayHostState query_tray_host(GDBusConnection* bus, int timeout_ms) {
  if (!bus || g_dbus_connection_is_closed(bus)) return TrayHostState::no_bus;
  GVariant* owned = call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameHasOwner",
                              g_variant_new("(s)", kWatcherName), "(b)", timeout_ms);
  if (!owned) return TrayHostState::no_bus;
  gboolean has_owner = FALSE;
  g_variant_get(owned, "(b)", &has_owner);
  g_variant_unref(owned);
  if (!has_owner) return TrayHostState::no_watcher;
  GVariant* host = call_sync(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
                             "Get",
                             g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                             "(v)", timeout_ms);
  if (!host) return TrayHostState::no_host;  // a watcher that cannot say has no host for us
  GVariant* value = nullptr;
  g_variant_get(host, "(v)", &value);
  bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                    g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(host);
  return registered ? TrayHostState::ready : TrayHostState::no_host;
}

std::string dbusmenu_label(const std::string& text) {
  std::string label;
  label.reserve(text.size());
  for (char c : text) {
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

IconPixmap icon_pixmap(GdkPixbuf* picture) {
  IconPixmap pixmap;
  if (!picture || gdk_pixbuf_get_colorspace(picture) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(picture) != 8)
    return pixmap;
  pixmap.width = gdk_pixbuf_get_width(picture);
  pixmap.height = gdk_pixbuf_get_height(picture);
  int stride = gdk_pixbuf_get_rowstride(picture);
  int channels = gdk_pixbuf_get_n_channels(picture);
  bool alpha = gdk_pixbuf_get_has_alpha(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  pixmap.argb.reserve(static_cast<std::size_t>(pixmap.width) * pixmap.height * 4);
  for (int y = 0; y < pixmap.height; ++y) {
    for (int x = 0; x < pixmap.width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      pixmap.argb.push_back(alpha ? p[3] : 0xff);
      pixmap.argb.push_back(p[0]);
      pixmap.argb.push_back(p[1]);
      pixmap.argb.push_back(p[2]);
    }
  }
  return pixmap;
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, Handlers handlers)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), handlers_(std::move(handlers)),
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
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(bus, std::move(handlers)));
  item->title_ = title;
  item->pixmap_ = icon_pixmap(icon);
  if (!item->start(error)) return nullptr;
  return item;
}

bool StatusNotifierItem::start(std::string* error) {
  static unsigned counter = 0;
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
              std::to_string(++counter);

  // The objects first, so the watcher finds them as soon as it knows the name.
  static const GDBusInterfaceVTable item_vtable = {&on_item_call, &on_item_property, nullptr, {}};
  static const GDBusInterfaceVTable menu_vtable = {&on_menu_call, &on_menu_property, nullptr, {}};
  GError* failure = nullptr;
  item_id_ = g_dbus_connection_register_object(
      bus_, kItemPath, g_dbus_node_info_lookup_interface(introspection(), kItemInterface),
      &item_vtable, this, nullptr, &failure);
  if (item_id_)
    menu_id_ = g_dbus_connection_register_object(
        bus_, kMenuPath, g_dbus_node_info_lookup_interface(introspection(), kMenuInterface),
        &menu_vtable, this, nullptr, &failure);
  if (!menu_id_) {
    if (error) *error = failure ? failure->message : "objects not exported";
    g_clear_error(&failure);
    return false;
  }

  // A name of our own: the watcher drops the item when it is released.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &failure);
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
  name_owned_ = true;

  // The icon is gone when the watcher goes (a tray host quit, the desktop restarts).
  watch_id_ = g_bus_watch_name_on_connection(
      bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      +[](GDBusConnection*, const gchar*, gpointer self) {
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
        g_dbus_connection_call(
            item->bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, item->cancellable_,
            +[](GObject* bus, GAsyncResult* result, gpointer self) {
              GError* failure = nullptr;
              GVariant* reply =
                  g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &failure);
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
              if (!host) item->post(item->handlers_.lost);
            },
            item);
      },
      this, nullptr);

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
          item->post(item->handlers_.lost);
        }
      },
      this);
  return true;
}

StatusNotifierItem::~StatusNotifierItem() {
  g_cancellable_cancel(cancellable_);
  for (guint source : posted_) g_source_remove(source);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (host_signal_id_) g_dbus_connection_signal_unsubscribe(bus_, host_signal_id_);
  if (item_id_) g_dbus_connection_unregister_object(bus_, item_id_);
  if (menu_id_) g_dbus_connection_unregister_object(bus_, menu_id_);
  if (name_owned_)
    g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_object_unref(cancellable_);
  g_object_unref(bus_);
}

void StatusNotifierItem::post(std::function<void()> handler) {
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
        posted->item->posted_.erase(posted->source);
        std::function<void()> handler = std::move(posted->handler);
        handler();  // may destroy the item
        return G_SOURCE_REMOVE;
      },
      posted, +[](gpointer data) { delete static_cast<Posted*>(data); });
  posted_.insert(posted->source);
}

void StatusNotifierItem::set_menu(const std::vector<TrayMenuEntry>& entries) {
  entries_ = entries;
  ++revision_;
  g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                g_variant_new("(ui)", revision_, 0), nullptr);
}

void StatusNotifierItem::on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  std::string name = method;
  if (name == "ProvideXdgActivationToken") {
    const char* token = nullptr;
    g_variant_get(parameters, "(&s)", &token);
    // A token that is not plain is dropped, and so is any earlier one: it was for another click.
    item->activation_token_ = is_activation_token(token) ? token : "";
  }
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
  if (name == "IconName")
    return g_variant_new_string(item->pixmap_.argb.empty() ? "application-x-executable" : "");
  if (name == "IconPixmap") return pixmap_variant(item->pixmap_);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
    return pixmap_variant(IconPixmap{});
  if (name == "ToolTip")  // the icon has no tooltip
    return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant(IconPixmap{}), "", "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);  // a left click activates
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return g_variant_new_string("");  // IconThemePath, OverlayIconName, Attention*Name
}

const TrayMenuEntry* StatusNotifierItem::find_entry(int id) const {
  int position = id - kFirstMenuCommand;
  if (position < 0 || position >= static_cast<int>(entries_.size())) return nullptr;
  return &entries_[static_cast<std::size_t>(position)];
}

GVariant* StatusNotifierItem::entry_properties(const TrayMenuEntry& entry,
                                               const std::set<std::string>& names) const {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  if (entry.separator) {
    if (wanted(names, "type"))
      g_variant_builder_add(&properties, "{sv}", "type", g_variant_new_string("separator"));
  } else if (wanted(names, "label")) {
    g_variant_builder_add(&properties, "{sv}", "label",
                          g_variant_new_string(dbusmenu_label(entry.text).c_str()));
  }
  return g_variant_builder_end(&properties);
}

GVariant* StatusNotifierItem::menu_layout(int parent, int depth,
                                          const std::set<std::string>& names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (parent == 0) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    if (!entries_.empty() && wanted(names, "children-display"))
      g_variant_builder_add(&properties, "{sv}", "children-display",
                            g_variant_new_string("submenu"));
    if (depth != 0) {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
        g_variant_builder_add(
            &children, "v",
            g_variant_new("(i@a{sv}av)", kFirstMenuCommand + static_cast<int>(i),
                          entry_properties(entries_[i], names), &none));
      }
    }
    return g_variant_new("(i@a{sv}av)", 0, g_variant_builder_end(&properties), &children);
  }
  const TrayMenuEntry* entry = find_entry(parent);
  return g_variant_new("(i@a{sv}av)", parent, entry_properties(*entry, names), &children);
}

void StatusNotifierItem::menu_event(int id, const char* event) {
  const TrayMenuEntry* entry = find_entry(id);
  if (!entry || entry->separator || std::string(event) != "clicked" || !handlers_.menu_command)
    return;
  std::function<void(int)> command = handlers_.menu_command;
  post([command, id] { command(id); });
}

void StatusNotifierItem::on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  std::string name = method;
  auto unknown_id = [&](int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu item %d", id);
  };
  if (name == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    std::set<std::string> wanted_names = string_set(names);
    g_variant_unref(names);
    if (parent != 0 && !item->find_entry(parent)) return unknown_id(parent);
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(u@(ia{sv}av))", item->revision_,
                      item->menu_layout(parent, depth, wanted_names)));
  } else if (name == "GetGroupProperties") {
    GVariant *ids = nullptr, *names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    std::set<std::string> wanted_names = string_set(names);
    std::vector<int> list;
    GVariantIter iter;
    gint32 id = 0;
    g_variant_iter_init(&iter, ids);
    while (g_variant_iter_next(&iter, "i", &id)) list.push_back(id);
    if (list.empty())
      for (std::size_t i = 0; i < item->entries_.size(); ++i)
        list.push_back(kFirstMenuCommand + static_cast<int>(i));
    GVariantBuilder result;
    g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
    for (int each : list)
      if (const TrayMenuEntry* entry = item->find_entry(each))
        g_variant_builder_add(&result, "(i@a{sv})", each,
                              item->entry_properties(*entry, wanted_names));
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const char* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    const TrayMenuEntry* entry = item->find_entry(id);
    if (!entry) return unknown_id(id);
    GVariant* all = g_variant_ref_sink(item->entry_properties(*entry, {property}));
    GVariant* value = g_variant_lookup_value(all, property, nullptr);
    g_variant_unref(all);
    if (!value)
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                   G_DBUS_ERROR_INVALID_ARGS, "no property %s",
                                                   property);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (name == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    bool known = id == 0 || item->find_entry(id);
    if (!known) return unknown_id(id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    item->menu_event(id, event);
  } else if (name == "EventGroup") {
    GVariant* events = g_variant_get_child_value(parameters, 0);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    GVariantIter iter;
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_iter_init(&iter, events);
    while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (id == 0 || item->find_entry(id))
        item->menu_event(id, event);
      else
        g_variant_builder_add(&errors, "i", id);
    }
    g_variant_unref(events);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@ai)", g_variant_builder_end(&errors)));
  } else if (name == "AboutToShow") {
    // The layout is always current: the host never needs to fetch it again.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", none, none));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "unknown method %s", method);
  }
}

GVariant* StatusNotifierItem::on_menu_property(GDBusConnection*, const gchar*, const gchar*,
                                               const gchar*, const gchar* property, GError**,
                                               gpointer) {
  std::string name = property;
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

}  // namespace shell
