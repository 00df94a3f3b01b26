// What the tray tests need to play the desktop's part: a private D-Bus bus and the reading of a
// dbusmenu layout.
#pragma once

#include "testing/child.hpp"

#include <gio/gio.h>

#include <csignal>
#include <string>
#include <vector>

namespace shell_test {

using testing_support::Child;

// A bus of our own: dbus-daemon ends with its owner, or by itself a minute later if the test
// dies first. address() is empty when it did not start.
class PrivateBus {
 public:
  PrivateBus()
      : daemon_({"timeout", "60", "dbus-daemon", "--session", "--nofork", "--print-address=1"}) {
    address_ = daemon_.read_line();
  }
  ~PrivateBus() {
    if (daemon_.started()) ::kill(daemon_.pid(), SIGTERM);  // timeout passes it on
    daemon_.wait(5000);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }
  // A new connection to the bus (null on failure); the caller unrefs it.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

 private:
  Child daemon_;
  std::string address_;
};

// The entries of a GetLayout reply ((u(ia{sv}av))) as "id:label", or "id:-" for a separator.
inline std::vector<std::string> menu_entries(GVariant* reply) {
  std::vector<std::string> entries;
  if (!reply) return entries;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &properties, nullptr);
    const char* label = nullptr;
    const char* type = nullptr;
    g_variant_lookup(properties, "label", "&s", &label);
    g_variant_lookup(properties, "type", "&s", &type);
    bool separator = type && std::string(type) == "separator";
    entries.push_back(std::to_string(id) + ":" + (separator ? "-" : label ? label : "?"));
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return entries;
}

}  // namespace shell_test
