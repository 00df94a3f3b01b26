/*
 * Serves the tray menu over D-Bus as com.canonical.dbusmenu. The menu is a flat list of entries
 * under root id 0, and each entry's id is kFirstMenuCommand plus its position. export_object()
 * registers a vtable that sends method calls through call() to the kMethods table and property
 * reads to the fixed kProperties. set_entries() replaces the list, bumps the revision and, when
 * the menu is exported, emits LayoutUpdated. Clicks on entries that are not separators reach the
 * callback. The destructor unexports.
 */
#include "shell/dbus_menu.hpp"

#include <string_view>
#include <utility>

namespace shell {
namespace {

// Used both to look up the parsed interface and as the interface of emitted signals.
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The method names here must match kMethods, and the argument types must match the format strings
// each handler parses.
constexpr const char* kIntrospection = R"xml(<node>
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

GDBusInterfaceInfo* interface_info() {
  // Parsed on the first call and kept for the life of the process. The interface info returned
  // points into it.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return g_dbus_node_info_lookup_interface(info, kMenuInterface);
}

// The interface's properties: fixed values.
struct Property {
  const char* name;
  GVariant* (*value)();
};
constexpr Property kProperties[] = {
    {"Version", [] { return g_variant_new_uint32(3); }},
    {"TextDirection", [] { return g_variant_new_string("ltr"); }},
    {"Status", [] { return g_variant_new_string("normal"); }},
    {"IconThemePath", [] { return g_variant_new_strv(nullptr, 0); }},
};

std::set<std::string> string_set(GVariant* strings) {
  std::set<std::string> set;
  GVariantIter iter;
  const char* text = nullptr;
  g_variant_iter_init(&iter, strings);
  while (g_variant_iter_next(&iter, "&s", &text)) set.insert(text);
  return set;
}

bool wanted(const std::set<std::string>& names, const char* name) {
  // An empty propertyNames list asks for every property.
  return names.empty() || names.count(name) > 0;
}

GVariant* unknown_id(GError** error, int id) {
  // Returns nullptr with error set; the vtable callback then replies with that error instead of a
  // value.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
  return nullptr;
}

}  // namespace

// dbusmenu reads a single '_' as the mnemonic marker, so each one is doubled to show literally.
// Example: "a_b" becomes "a__b".
std::string dbusmenu_label(const std::string& text) {
  std::string label;
  label.reserve(text.size());
  for (char c : text) {
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

// The interface's methods: name and handler.
struct DbusMenu::Method {
  const char* name;
  GVariant* (DbusMenu::*run)(GVariant* parameters, GError** error);
};

// call() compares names one by one, so the order of this table does not matter.
const DbusMenu::Method DbusMenu::kMethods[] = {
    {"GetLayout", &DbusMenu::get_layout},
    {"GetGroupProperties", &DbusMenu::get_group_properties},
    {"GetProperty", &DbusMenu::get_property},
    {"Event", &DbusMenu::event},
    {"EventGroup", &DbusMenu::event_group},
    {"AboutToShow", &DbusMenu::about_to_show},
    {"AboutToShowGroup", &DbusMenu::about_to_show_group},
};

DbusMenu::DbusMenu(std::function<void(int id)> clicked) : clicked_(std::move(clicked)) {}

DbusMenu::~DbusMenu() {
  unexport();
}

bool DbusMenu::export_object(GDBusConnection* bus, const char* path, GError** error) {
  // The vtable is static and shared by all instances; the instance arrives as user_data, which is
  // this. A reply is either the error set by the handler or its value.
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        GError* failure = nullptr;
        GVariant* reply = static_cast<DbusMenu*>(self)->call(method, parameters, &failure);
        if (failure)
          g_dbus_method_invocation_take_error(invocation, failure);
        else
          g_dbus_method_invocation_return_value(invocation, reply);
      },
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
          gpointer) { return property(name); },
      nullptr,
      {}};
  object_id_ =
      g_dbus_connection_register_object(bus, path, interface_info(), &vtable, this, nullptr, error);
  // When registration fails, error is set and bus_ and path_ stay untouched.
  if (!object_id_) return false;
  // Holds its own reference, so the connection lives until unexport().
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  path_ = path;
  return true;
}

void DbusMenu::unexport() {
  // Both fields are reset, so a second call, or the destructor after an explicit call, does
  // nothing.
  if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  object_id_ = 0;
  if (bus_) g_object_unref(bus_);
  bus_ = nullptr;
}

void DbusMenu::set_entries(const std::vector<TrayMenuEntry>& entries) {
  entries_ = entries;
  // The revision rises on every call, even when the list is unchanged. Parent 0 in the signal
  // tells the host the whole menu changed.
  ++revision_;
  if (object_id_)
    g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
}

GVariant* DbusMenu::call(const char* method, GVariant* parameters, GError** error) {
  for (const Method& m : kMethods) {
    if (std::string_view(m.name) == method) return (this->*m.run)(parameters, error);
  }
  // Any name not found in kMethods gets UNKNOWN_METHOD.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method %s", method);
  return nullptr;
}

GVariant* DbusMenu::property(const char* name) {
  for (const Property& p : kProperties) {
    if (std::string_view(p.name) == name) return p.value();
  }
  // Any name not found in kProperties gets an empty string array.
  return g_variant_new_strv(nullptr, 0);
}

const TrayMenuEntry* DbusMenu::find_entry(int id) const {
  // Example: id kFirstMenuCommand + 2 maps to entries_[2] when there are at least three entries;
  // ids below kFirstMenuCommand give a negative position and nullptr.
  int position = id - kFirstMenuCommand;
  if (position < 0 || position >= static_cast<int>(entries_.size())) return nullptr;
  return &entries_[static_cast<std::size_t>(position)];
}

// A separator reports only "type" and any other entry only "label", each when names asks for it.
// The result is a floating a{sv} that the callers embed with "@".
GVariant* DbusMenu::entry_properties(const TrayMenuEntry& entry,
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

GVariant* DbusMenu::layout(int parent, int depth, const std::set<std::string>& names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // The root reports "children-display" only when it has entries.
  if (parent == 0) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    if (!entries_.empty() && wanted(names, "children-display"))
      g_variant_builder_add(&properties, "{sv}", "children-display",
                            g_variant_new_string("submenu"));
    // Depth 0 lists no children, and any other depth, -1 included, lists every entry. Because the
    // menu is flat, each entry gets an empty child array.
    if (depth != 0) {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        GVariantBuilder none;
        g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&children, "v",
                              g_variant_new("(i@a{sv}av)", kFirstMenuCommand + static_cast<int>(i),
                                            entry_properties(entries_[i], names), &none));
      }
    }
    return g_variant_new("(i@a{sv}av)", 0, g_variant_builder_end(&properties), &children);
  }
  // The entry must exist: get_layout rejects unknown parents before this call.
  const TrayMenuEntry* entry = find_entry(parent);
  return g_variant_new("(i@a{sv}av)", parent, entry_properties(*entry, names), &children);
}

void DbusMenu::on_event(int id, const char* event) {
  const TrayMenuEntry* entry = find_entry(id);
  // Ignores unknown ids, separators, events other than "clicked" and a missing callback.
  if (!entry || entry->separator || std::string_view(event) != "clicked" || !clicked_) return;
  clicked_(id);
}

GVariant* DbusMenu::get_layout(GVariant* parameters, GError** error) {
  gint32 parent = 0, depth = 0;
  GVariant* names = nullptr;
  g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
  std::set<std::string> wanted_names = string_set(names);
  // "@as" gives a new reference, released once its strings are copied into the set.
  g_variant_unref(names);
  // An unknown non-root parent is rejected here before layout() dereferences its entry.
  if (parent != 0 && !find_entry(parent)) return unknown_id(error, parent);
  return g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, depth, wanted_names));
}

GVariant* DbusMenu::get_group_properties(GVariant* parameters, GError**) {
  GVariant *ids = nullptr, *names = nullptr;
  g_variant_get(parameters, "(@ai@as)", &ids, &names);
  std::set<std::string> wanted_names = string_set(names);
  std::vector<int> list;
  GVariantIter iter;
  gint32 id = 0;
  g_variant_iter_init(&iter, ids);
  while (g_variant_iter_next(&iter, "i", &id)) list.push_back(id);
  // An empty ids list means every entry.
  if (list.empty())
    for (std::size_t i = 0; i < entries_.size(); ++i)
      list.push_back(kFirstMenuCommand + static_cast<int>(i));
  GVariantBuilder result;
  g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
  // Unknown ids are skipped without an error.
  for (int each : list)
    if (const TrayMenuEntry* entry = find_entry(each))
      g_variant_builder_add(&result, "(i@a{sv})", each, entry_properties(*entry, wanted_names));
  g_variant_unref(ids);
  g_variant_unref(names);
  return g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result));
}

GVariant* DbusMenu::get_property(GVariant* parameters, GError** error) {
  gint32 id = 0;
  const char* property = nullptr;
  g_variant_get(parameters, "(i&s)", &id, &property);
  const TrayMenuEntry* entry = find_entry(id);
  if (!entry) return unknown_id(error, id);
  // entry_properties() returns a floating value, and ref_sink takes ownership so that it can be
  // released after the lookup. The lookup yields null when the entry lacks the property, for
  // example "label" on a separator.
  GVariant* all = g_variant_ref_sink(entry_properties(*entry, {property}));
  GVariant* value = g_variant_lookup_value(all, property, nullptr);
  g_variant_unref(all);
  if (!value) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", property);
    return nullptr;
  }
  // The "(v)" holds its own reference to value, so the lookup's reference is released.
  GVariant* reply = g_variant_new("(v)", value);
  g_variant_unref(value);
  return reply;
}

GVariant* DbusMenu::event(GVariant* parameters, GError** error) {
  gint32 id = 0;
  const char* event = nullptr;
  // The nullptr targets make g_variant_get skip the data and the timestamp.
  g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
  // Id 0 passes here, and on_event then acts only on an entry it finds.
  if (id != 0 && !find_entry(id)) return unknown_id(error, id);
  on_event(id, event);
  return g_variant_new("()");
}

GVariant* DbusMenu::event_group(GVariant* parameters, GError**) {
  // A new reference, released after the loop.
  GVariant* events = g_variant_get_child_value(parameters, 0);
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  GVariantIter iter;
  gint32 id = 0;
  const char* event = nullptr;
  g_variant_iter_init(&iter, events);
  while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, nullptr)) {
    // Unknown ids go into idErrors while the other events in the group are still handled.
    if (id == 0 || find_entry(id))
      on_event(id, event);
    else
      g_variant_builder_add(&errors, "i", id);
  }
  g_variant_unref(events);
  return g_variant_new("(@ai)", g_variant_builder_end(&errors));
}

// The layout is always current: the host never needs to fetch it again.
GVariant* DbusMenu::about_to_show(GVariant*, GError**) {
  return g_variant_new("(b)", FALSE);
}

GVariant* DbusMenu::about_to_show_group(GVariant*, GError**) {
  // Both arrays are empty: no entry needs an update and no id is in error.
  GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
  return g_variant_new("(@ai@ai)", none, none);
}

}  // namespace shell
