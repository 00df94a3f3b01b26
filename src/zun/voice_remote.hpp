// Talking to the voice programs: method calls on the session bus (libdbus on a private
// connection, every call bounded in time) and TeamSpeak 3's ClientQuery on loopback.
//
// Each call blocks the calling thread for at most its timeout.
#pragma once

#include <optional>
#include <string>

namespace zun {

inline constexpr const char* kMumbleBusName = "net.sourceforge.mumble.mumble";

struct BusReply {
  bool ok = false;
  std::string value;       // the first string of the reply, when it has one
  std::string error_name;  // the D-Bus error name ("" when the bus itself could not be reached;
                           // org.freedesktop.DBus.Error.NoReply when out of time)
  std::string message;     // what went wrong, for the log
};

// The session bus address: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that socket
// exists, else "" (no bus: nothing is started to get one).
std::string session_bus_address();

// Calls `method` of the Mumble client (object "/", interface net.sourceforge.mumble.Mumble) with
// one string argument or none, never starting a service.
BusReply mumble_call(const std::string& method, const std::optional<std::string>& argument,
                     int timeout_ms);

// Whether `name` has an owner on the session bus.
bool bus_name_owned(const std::string& name, int timeout_ms);

// ClientQuery at 127.0.0.1:port: "auth apikey=KEY", then `command`. Returns "" on success, else
// what failed (without the key).
std::string clientquery(unsigned port, const std::string& apikey, const std::string& command,
                        int timeout_ms);

}  // namespace zun
