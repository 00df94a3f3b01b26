// The launcher's application id. The desktop entry's file name (without ".desktop"), the
// Wayland app id, the X11 WM class and the AppStream component id are all this one name, so the
// desktop can link a running window to its menu entry and icon.
#pragma once

namespace shell {

inline constexpr const char* kAppId = "net.qv.Launcher";

}  // namespace shell
