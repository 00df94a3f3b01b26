// The engine's side of file.download_to: the page's cookies from the engine's cookie store and
// the engine's user agent, handed to the download module.
#pragma once

#include <webkit2/webkit2.h>

namespace shell {

// Installs the cookie provider (the cookie manager of view's web context) and the user agent of
// view's settings for downloads. UI thread; before the API host starts.
void install_download_hooks(WebKitWebView* view);

// Drops the provider again (after the API host has stopped, before the engine goes).
void remove_download_hooks();

}  // namespace shell
