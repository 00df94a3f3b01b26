// `TorrentsAPI_Impl`: the page module behind launcher.torrent. One session at a time, started
// and stopped by the page, with at most one torrent; every libtorrent alert reaches the page as
// a call of launcher.torrent.on_alert(category, type, message, record), in the document that made
// the latest torrent call (and nowhere once that document is gone).
//
// Every handler is `async` and runs on "bg_thread", and so do alert deliveries and the module's
// shutdown work, so the client is only ever used from that thread and needs no lock.
//
// add_url downloads its .torrent file on a thread of its own (torrent::UrlFetch) rather than on
// "bg_thread", so the other modules' calls go on meanwhile. The torrent calls made after it wait
// for it (they queue in the module's CallQueue), so every torrent call answers as if the
// download had run in its place. The module's shutdown cancels the download.
#pragma once

#include "bridge/api.hpp"
#include "net/http.hpp"
#include "torrent/client.hpp"
#include "torrent/fetch.hpp"
#include "trust/policy.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class TorrentsAPI_Impl : public bridge::api_base<TorrentsAPI_Impl> {
 public:
  // Makes the client of a new session (root, flags, alert mask), as torrent::create_client does.
  // The one seam to the client: torrent::create_client itself where the client is linked in
  // (tests, tools), the loaded module's in the launcher (shell/torrent_module.hpp). Empty: every
  // session start fails as with a client that cannot be created.
  using ClientFactory =
      std::function<std::shared_ptr<torrent::Client>(const std::filesystem::path&, int, int)>;

  // policy: the keys .torrent files must be signed with; by default the launcher's
  // (trust::configured_policy()).
  explicit TorrentsAPI_Impl(const bridge::ModuleContext& context, ClientFactory factory = {},
                            std::optional<trust::Policy> policy = std::nullopt);
  ~TorrentsAPI_Impl() override;

  static const bridge::FunctionTable& functions();
  static bridge::ModuleSpec spec(ClientFactory factory,
                                 std::optional<trust::Policy> policy = std::nullopt);

  // The alert callback's default and the deprecated one-call download, before the stubs.
  static constexpr std::string_view kPreludeText = R"JS(
    // --- torrents ---
    launcher.torrent.on_alert = function(category, type, message, data) {
        if (category & 0x1)
            console.error(message);
    };
    launcher.torrent.on_alert.proto = 'launcher.torrent.on_alert(category, type, message, data)';
    launcher.torrent.on_alert.help = 'Callback. Will be called on torrent alerts.';
    launcher.torrent.add = function(urlOrFile) {
        return new Promise(function(fulfill, reject) {
            var timer = null;
            function stop(err) {
                if (timer !== null) {
                    clearInterval(timer);
                    timer = null;
                }
                launcher.torrent.session_stop();
                if (err)
                    reject(err);
                else
                    fulfill();
            }
            launcher.torrent.session_start(3, 1).then(null, stop);
            if (urlOrFile.indexOf('http://') == 0)
                launcher.torrent.add_url(urlOrFile, '').then(null, stop);
            else
                launcher.torrent.add_file(urlOrFile, '').then(null, stop);
            timer = setInterval(function() {
                launcher.torrent.get_status().then(function(status) {
                    window.on_torrentProgress(status);
                    if (status.finished)
                        stop();
                    else if (status.error)
                        stop(new Error(status.error_text));
                });
            }, 1000);
        });
    };
    launcher.torrent.add.proto = 'launcher.torrent.add(urlOrFile)';
    launcher.torrent.add.help = '[DEPRECATED]';
)JS";

  // Handlers (bg_thread). Without a session every one but get_status fails with the system
  // error 21 and an empty what-text.
  void session_start(int flags,
                     int alert_mask);  // "torrents are disabled", "session already started"
  void session_stop();
  void pause(bool paused);
  void set_alert_mask(int mask);
  void set_session_option(const std::u16string& name, double value);  // "name"
  void listen_on(int port_first, int port_last);
  void enable_upnp(bool enabled);
  void enable_natpmp(bool enabled);
  void post_status();
  // With vendor keys configured (trust/policy.hpp) the .torrent must carry a detached minisign
  // signature of one of them, fetched from url + ".minisig" (add_url) or read from
  // name + ".minisig" beside the file (add_file), and libtorrent gets the bytes that were
  // checked. Otherwise nothing is added and the call fails with "sign.missing" (no .minisig:
  // value 0 for a file that is not there, the download's own error for a URL; also for a
  // magnet link, which cannot be checked), "sign.format", "sign.key" or "sign.signature"
  // (value 0).
  void add_url(const std::string& url, const std::u16string& resume_name);
  void add_file(const std::string& name, const std::u16string& resume_name);
  void remove();
  void save_resume_data(int flags, const std::u16string& resume_name);
  bridge::ScriptText get_status();  // "{}" without a session

  // UI thread, after shutting_down is set: a .torrent download is cancelled, torrent calls
  // still waiting for it are dropped, and the session is aborted and dropped on bg_thread
  // (queued alerts are not delivered).
  void shutdown() override;

  // UI thread: torrent.add_url keeps its call's completion for the download's end; every other
  // call as api_base dispatches it.
  bool handle_call(bridge::ApiCall& call) override;
  // The module's calls go through its CallQueue onto bg.
  void attach(bridge::BrowserRef browser, bridge::BgThread* bg) override;

 private:
  class CallQueue;

  torrent::Client& client();
  // Hands every queued alert to the page (bg_thread).
  void deliver_alerts();
  // bg_thread: the end of add_url's download; adds the torrent and answers the call.
  void finish_add_url(std::vector<char> data, boost::system::error_code ec);
  // Starts fetch_ of url; its end runs finish_add_url on bg_thread.
  void start_fetch(const std::string& url, std::size_t max_bytes);

  std::filesystem::path root_;
  ClientFactory factory_;
  std::shared_ptr<torrent::Client> client_;
  bridge::BgThread* bg_ = nullptr;  // the background thread itself
  std::shared_ptr<CallQueue> calls_;
  net::Cancel stopping_;  // cancelled by shutdown
  // bg_thread: the add_url call being run (until its handler defers it), and the download in
  // flight with the call and the resume name it answers.
  bridge::CompletionRef add_call_;
  std::unique_ptr<torrent::UrlFetch> fetch_;
  bridge::CompletionRef fetch_call_;
  std::u16string fetch_resume_name_;
  std::string fetch_url_;
  // bg_thread: with keys, the .torrent downloaded while its .minisig is fetched.
  std::optional<std::vector<char>> fetched_torrent_;
  trust::Policy policy_;  // the launcher's keys, read once
  // bg_thread: where alerts go, the document of the latest torrent call (set in call order).
  bridge::PageDocument alerts_to_;
};
