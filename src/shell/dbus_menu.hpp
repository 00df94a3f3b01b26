// The tray icon's menu as a com.canonical.dbusmenu object: a flat list of items (tray menu
// entries, ids kFirstMenuCommand + position under the root 0) that a tray host lays out, asks
// about and reports clicks on. Each method and property of the interface is one row of a table
// in dbus_menu.cpp.
//
// Main thread only: the object is served on the thread-default main context of the thread that
// exported it.
#pragma once

#include "shell/window_rules.hpp"

#include <gio/gio.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace shell {

// The label text dbusmenu shows for a menu item: underscores doubled (a single one marks a
// mnemonic there).
std::string dbusmenu_label(const std::string& text);

class DbusMenu {
 public:
  // `clicked` hears the id of every item the host reports a click on (never the root or a
  // separator), from inside the method call: the owner defers what may destroy the menu.
  explicit DbusMenu(std::function<void(int id)> clicked);
  ~DbusMenu();  // unexport()
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // Serves the object at path on bus. False, with `error` set (the caller frees it), when it
  // cannot be exported. Once only.
  bool export_object(GDBusConnection* bus, const char* path, GError** error);
  // Withdraws the object. Idempotent.
  void unexport();

  // The items a host shows from now on: a new revision, announced with LayoutUpdated once
  // exported.
  void set_entries(const std::vector<TrayMenuEntry>& entries);
  unsigned revision() const { return revision_; }

  // One method call of the interface, as the bus hands it over: the reply tuple (floating), or
  // null with `error` set (org.freedesktop.DBus.Error.InvalidArgs for an unknown item,
  // UnknownMethod for an unknown method).
  GVariant* call(const char* method, GVariant* parameters, GError** error);
  // A property of the interface (floating); unknown names get an empty string list.
  static GVariant* property(const char* name);

 private:
  struct Method;
  static const Method kMethods[];

  GVariant* get_layout(GVariant* parameters, GError** error);
  GVariant* get_group_properties(GVariant* parameters, GError** error);
  GVariant* get_property(GVariant* parameters, GError** error);
  GVariant* event(GVariant* parameters, GError** error);
  GVariant* event_group(GVariant* parameters, GError** error);
  GVariant* about_to_show(GVariant* parameters, GError** error);
  GVariant* about_to_show_group(GVariant* parameters, GError** error);

  GVariant* layout(int parent, int depth, const std::set<std::string>& names) const;
  GVariant* entry_properties(const TrayMenuEntry& entry, const std::set<std::string>& names) const;
  const TrayMenuEntry* find_entry(int id) const;
  void on_event(int id, const char* event);

  std::function<void(int)> clicked_;
  std::vector<TrayMenuEntry> entries_;
  unsigned revision_ = 1;
  GDBusConnection* bus_ = nullptr;
  std::string path_;
  guint object_id_ = 0;
};

}  // namespace shell
