// "file.download_to": one URL streamed into one file by libcurl on a worker thread.
//
// At most one download is active: starting one cancels the one before it, whose completion
// then reports the engine's "aborted" number (-3). A download ends with one error code for its
// completion, decided in this order: a failed write to the file (system category, the Windows
// value); cancelled (net -3); a response with status 200 (success) or any other status s (net
// s; the body is written all the same); libcurl's failure as the engine's network error number
// (net_error_from_curl); otherwise net -2. The target file keeps whatever was written.
// A download that gets no byte for a minute, or runs longer than six hours, times out (net -7).
//
// Only http and https are fetched, also across redirects. The page's cookies for the URL come
// from a CookieProvider that the browser host implements over the engine's cookie store; they
// are handed to libcurl's cookie engine with their domain and path, so a redirect to another
// host does not carry them.
//
// Threads: every member function runs on the UI thread. Completions also run there: the worker
// hands them to Hooks::post_to_ui. After shutdown() no completion runs any more, also none
// that was posted before.
#pragma once

#include "common/file_handle.hpp"
#include "net/http.hpp"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace api {

// One cookie of the engine's store, as it would be sent to the URL asked for.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // "example.org" for that host only, ".example.org" for it and subdomains
  std::string path = "/";
  bool secure = false;  // only over https
  bool http_only = false;
  std::int64_t expires = 0;  // seconds since 1970; 0 for a session cookie
};

using CookiesReady = std::function<void(std::vector<Cookie>)>;

// Asks the engine's cookie store which cookies it would send to url. Called on the UI thread;
// calls ready exactly once on the UI thread, at once or later (with an empty list on failure).
using CookieProvider = std::function<void(const std::string& url, CookiesReady ready)>;

// Runs a task on the UI thread, later, in posting order. Callable from any thread.
using UiPoster = std::function<void(std::function<void()>)>;

// The engine's network error number for a libcurl result code (the one table of net/http.hpp).
using net::net_error_from_curl;

// Engine network error numbers used here.
inline constexpr int kNetFailed = net::kFailed;
inline constexpr int kNetAborted = net::kAborted;
inline constexpr int kNetDisallowedScheme = net::kDisallowedScheme;

class DownloadManager {
 public:
  struct Hooks {
    UiPoster post_to_ui;                     // required
    CookieProvider cookies;                  // none: no cookies are sent
    std::function<void()> on_cancel_active;  // the page's console warning
    std::string user_agent;                  // empty: libcurl sends none
  };
  using Completion = std::function<void(const boost::system::error_code&)>;

  explicit DownloadManager(Hooks hooks);
  ~DownloadManager();  // shutdown()
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Cancels the active download (on_cancel_active first), then, when url is http or https,
  // puts a new empty file in place of target (common::replace_with_new_file: an existing file is
  // never truncated in place, whoever maps it keeps its bytes) and starts fetching into it;
  // done runs once, on the UI thread, when the download ends. Throws system_error without
  // having called done: ("file.open", the open's Windows value) when the target cannot be
  // opened; ("n/a", net -301) for another scheme, before anything is opened.
  void start(const std::string& url, const std::filesystem::path& target, Completion done);
  // The same with the target rel reached beneath the folder root
  // (common::replace_with_new_file_beneath): a ".." or a symbolic link that leads outside root
  // fails with ("file.open", 161).
  void start(const std::string& url, const std::filesystem::path& root,
             const std::filesystem::path& rel, Completion done);

  // Cancels the active download, if any (on_cancel_active first); its completion reports -3.
  void cancel_active();

  // Whether a download is active.
  bool active() const;

  // Cancels the active download like cancel_active, then every other still running, waits for
  // their workers, and drops all their completions: none runs, now or later. Starting a
  // download afterwards is not allowed.
  void shutdown();

  // The number of downloads whose completions have not run yet (tests).
  std::size_t pending() const;

 private:
  void start_with(const std::string& url, Completion done,
                  const std::function<common::FileHandle(boost::system::error_code&)>& open_target);
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide engine side of downloads, installed by the browser host once its web context
// exists and before the API host starts (UI thread only): the provider reading the engine's
// cookie store, and the engine's user agent text. Without a provider no cookies are sent;
// without a user agent none is. Over WebKitGTK the provider is webkit_cookie_manager_get_cookies
// on the context's cookie manager; its callback turns each SoupCookie (name, value, domain,
// path, secure, http_only, expires) into a Cookie, frees the list and calls ready.
void set_cookie_provider(CookieProvider provider);
const CookieProvider& cookie_provider();
void set_download_user_agent(std::string user_agent);
const std::string& download_user_agent();

// Whether url's scheme is http or https (without regard to case).
using net::is_http_url;

// The line libcurl's cookie engine reads for a cookie (Netscape cookie-file format).
std::string curl_cookie_line(const Cookie& cookie);

}  // namespace api
