/*
 * Connects the engine to the download module: installing registers a cookie provider that asks the
 * view's cookie manager for a URL's cookies asynchronously, converts each result to api::Cookie in
 * on_cookies and hands the list to the waiting callback, and sets the download user agent;
 * removing clears the provider.
 */
#include "shell/engine_downloads.hpp"

#include "api/download.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <utility>

namespace shell {
namespace {

// Carries the caller's callback through the asynchronous lookup on the heap.
struct Request {
  api::CookiesReady ready;
};

api::Cookie to_cookie(SoupCookie* cookie) {
  api::Cookie out;
  out.name = soup_cookie_get_name(cookie);
  out.value = soup_cookie_get_value(cookie);
  out.domain = soup_cookie_get_domain(cookie);
  const char* path = soup_cookie_get_path(cookie);
  // A null or empty cookie path becomes "/".
  out.path = path && *path ? path : "/";
  out.secure = soup_cookie_get_secure(cookie);
  out.http_only = soup_cookie_get_http_only(cookie);
  // A cookie without an expiry time leaves expires unset.
  if (GDateTime* expires = soup_cookie_get_expires(cookie))
    out.expires = g_date_time_to_unix(expires);
  return out;
}

void on_cookies(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership of the Request created in the provider, so it is freed on every path.
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  std::vector<api::Cookie> cookies;
  GError* error = nullptr;
  GList* list =
      webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  // On failure the callback still runs, with an empty list.
  if (error) {
    g_error_free(error);
  } else {
    for (GList* item = list; item; item = item->next)
      cookies.push_back(to_cookie(static_cast<SoupCookie*>(item->data)));
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  }
  request->ready(std::move(cookies));
}

}  // namespace

void install_download_hooks(WebKitWebView* view) {
  WebKitWebContext* context = webkit_web_view_get_context(view);
  // The extra reference keeps the manager alive for as long as any copy of the provider holds it.
  std::shared_ptr<WebKitCookieManager> manager(
      WEBKIT_COOKIE_MANAGER(g_object_ref(webkit_web_context_get_cookie_manager(context))),
      [](WebKitCookieManager* m) { g_object_unref(m); });
  api::set_cookie_provider([manager](const std::string& url, api::CookiesReady ready) {
    webkit_cookie_manager_get_cookies(manager.get(), url.c_str(), nullptr, on_cookies,
                                      new Request{std::move(ready)});
  });
  api::set_download_user_agent(webkit_settings_get_user_agent(webkit_web_view_get_settings(view)));
}

void remove_download_hooks() {
  api::set_cookie_provider({});
}

}  // namespace shell
