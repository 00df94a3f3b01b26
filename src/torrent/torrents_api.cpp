#include "torrent/torrents_api.hpp"

#include "bridge/flags.hpp"
#include "bridge/script_text.hpp"
#include "common/beneath.hpp"
#include "common/config.hpp"
#include "common/error.hpp"
#include "common/file_handle.hpp"
#include "common/text.hpp"
#include "common/utf.hpp"

#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <stdexcept>

namespace {

// Page texts are UTF-8 here; bytes that are not (a peer's or tracker's text) become U+FFFD.
std::string valid_utf8(const std::string& text) {
  if (utf::is_valid_utf8(text)) return text;
  return common::utf16_to_utf8(common::utf8_to_utf16(text));
}

// Signature files are small: four lines, the trusted comment at most 8 KiB.
constexpr std::size_t kMaxSignatureBytes = 16u << 10;

// The whole regular file the page path names, read beneath root, at most max_bytes; false with
// ec set otherwise (a link out of the root 161, a special file 1920, a file larger than
// max_bytes the system's value for "file too large").
bool read_bounded(const std::filesystem::path& root, const std::string& name, std::size_t max_bytes,
                  std::vector<char>& out, boost::system::error_code& ec) {
  struct stat st {};
  common::FileHandle file = common::open_page_file_for_reading(root, name, st, ec);
  if (!file) return false;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ec = common::system_error_code(S_ISREG(st.st_mode) ? EFBIG : EISDIR);
    return false;
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  return file.read_exactly(out.data(), out.size(), ec);
}

// Throws the refusal of check_detached, if any.
void check_signed(const trust::Policy& policy, const std::vector<char>& data,
                  const std::optional<std::string>& minisig,
                  const boost::system::error_code& missing) {
  if (auto step = trust::check_detached(policy, data.data(), data.size(), minisig))
    common::throw_error(*step == "sign.missing" ? missing : common::win_error_code(0), *step);
}

}  // namespace

// The module's calls, in their order, onto the background thread, one bg task each (so they
// interleave with other modules' calls as before). hold() (bg thread) makes the calls after the
// running one wait; release() (bg thread) lets them go on in order; close() drops the waiting
// ones and every later one.
class TorrentsAPI_Impl::CallQueue final : public bridge::BgThread,
                                          public std::enable_shared_from_this<CallQueue> {
 public:
  explicit CallQueue(bridge::BgThread* bg) : bg_(bg) {}

  void post(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
    if (!held_) schedule_locked(1);
  }
  void stop() override {}  // the host stops the background thread itself

  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    if (tasks_.size() > scheduled_) schedule_locked(tasks_.size() - scheduled_);
  }
  void close() {
    std::deque<std::function<void()>> dropped;  // destroyed after unlocking
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }

 private:
  void schedule_locked(std::size_t n) {
    for (; n > 0; --n) {
      ++scheduled_;
      bg_->post([self = shared_from_this()] { self->run_one(); });
    }
  }
  void run_one() {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --scheduled_;
      if (held_ || tasks_.empty()) return;  // release() schedules it again
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }

  bridge::BgThread* bg_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;  // posted, not yet run
  std::size_t scheduled_ = 0;                // run_one tasks on bg not yet run
  bool held_ = false;
  bool closed_ = false;
};

TorrentsAPI_Impl::TorrentsAPI_Impl(const bridge::ModuleContext& context, ClientFactory factory,
                                   std::optional<trust::Policy> policy)
    : root_(context.game_root),
      factory_(std::move(factory)),
      policy_(policy ? std::move(*policy) : trust::configured_policy()) {}

// Without a shutdown (a module that was never attached) a download still running ends now.
TorrentsAPI_Impl::~TorrentsAPI_Impl() {
  stopping_.cancel();
}

const bridge::FunctionTable& TorrentsAPI_Impl::functions() {
  using bridge::CallKind;
  using bridge::fn;
  using M = TorrentsAPI_Impl;
  static const bridge::FunctionTable table = {
      fn("torrent.session_start", "flags, alert_mask",
         "Start libtorrent session. |flags| should be 3, |alert_mask| should be 1", CallKind::async,
         &M::session_start),
      fn("torrent.session_stop", "", "End libtorrent session", CallKind::async, &M::session_stop),
      fn("torrent.pause", "paused",
         "Pause libtorrent session if |paused| is true, resume otherwise", CallKind::async,
         &M::pause),
      fn("torrent.set_alert_mask", "mask", "Set libtorrent alert mask", CallKind::async,
         &M::set_alert_mask),
      fn("torrent.set_session_option", "name, value", "Set libtorrent session option",
         CallKind::async, &M::set_session_option),
      fn("torrent.listen_on", "port_first, port_last", "Set libtorrent port range", CallKind::async,
         &M::listen_on),
      fn("torrent.enable_upnp", "enabled", "Starts or stops UPnP service", CallKind::async,
         &M::enable_upnp),
      fn("torrent.enable_natpmp", "enabled", "Starts or stops NAT-PMP service", CallKind::async,
         &M::enable_natpmp),
      fn("torrent.post_status", "", "Ask for state_update_alert", CallKind::async, &M::post_status),
      fn("torrent.add_url", "url, resumeDataName", "Add torrent at given URL", CallKind::async,
         &M::add_url),
      fn("torrent.add_file", "name, resumeDataName", "Add torrent file", CallKind::async,
         &M::add_file),
      fn("torrent.remove", "", "Remove torrent", CallKind::async, &M::remove),
      fn("torrent.save_resume_data", "flags, resumeDataName", "Begin saving resume data",
         CallKind::async, &M::save_resume_data),
      fn("torrent.get_status", "", "Returns promise of a JS object with torrent status",
         CallKind::async, &M::get_status),
  };
  return table;
}

bridge::ModuleSpec TorrentsAPI_Impl::spec(ClientFactory factory,
                                          std::optional<trust::Policy> policy) {
  return bridge::module_spec<TorrentsAPI_Impl>(
      "TorrentsAPI_Impl",
      [factory, policy](const bridge::ModuleContext& context) -> bridge::ModuleRef {
        return std::make_shared<TorrentsAPI_Impl>(context, factory, policy);
      });
}

torrent::Client& TorrentsAPI_Impl::client() {
  if (!client_) common::throw_error(common::win_error_code(common::win_not_ready), "");
  return *client_;
}

void TorrentsAPI_Impl::session_start(int flags, int alert_mask) {
  if (common::CommandLine::global().has_switch("no-torrents"))
    throw std::runtime_error("torrents are disabled");
  if (client_) throw std::runtime_error("session already started");
  if (!factory_) throw std::runtime_error("no torrent client");
  std::shared_ptr<torrent::Client> client = factory_(root_, flags, alert_mask);

  // libtorrent's thread calls this when alerts wait; it only wakes bg_thread.
  std::weak_ptr<TorrentsAPI_Impl> weak =
      std::static_pointer_cast<TorrentsAPI_Impl>(shared_from_this());
  bridge::BgThread* bg = bg_;
  client->set_alert_notify([weak, bg] {
    if (bridge::is_shutting_down() || !bg) return;
    bg->post([weak] {
      if (auto self = weak.lock()) self->deliver_alerts();
    });
  });
  client_ = std::move(client);
}

void TorrentsAPI_Impl::deliver_alerts() {
  if (!client_ || bridge::is_shutting_down()) return;
  client_->process_alerts([this](int category, const std::string& type, const std::string& message,
                                 const std::string& record) {
    std::string script = "launcher.torrent.on_alert(" + std::to_string(category) + "," +
                         bridge::quoted(valid_utf8(type)) + "," +
                         bridge::quoted(valid_utf8(message)) + "," + valid_utf8(record) + ")";
    alerts_to_.post_script(std::move(script));
  });
}

void TorrentsAPI_Impl::session_stop() {
  torrent::Client& c = client();
  c.abort();
  if (!bridge::is_shutting_down()) deliver_alerts();
  client_.reset();
}

void TorrentsAPI_Impl::pause(bool paused) {
  client().pause(paused);
}

void TorrentsAPI_Impl::set_alert_mask(int mask) {
  client().set_alert_mask(mask);
}

void TorrentsAPI_Impl::set_session_option(const std::u16string& name, double value) {
  torrent::Client& c = client();
  std::string narrow(name.size(), '\0');
  for (std::size_t i = 0; i < name.size(); ++i) narrow[i] = static_cast<char>(name[i]);
  c.set_session_option(narrow, value);
}

void TorrentsAPI_Impl::listen_on(int port_first, int port_last) {
  client().listen_on(port_first, port_last);
}

void TorrentsAPI_Impl::enable_upnp(bool enabled) {
  client().enable_upnp(enabled);
}

void TorrentsAPI_Impl::enable_natpmp(bool enabled) {
  client().enable_natpmp(enabled);
}

void TorrentsAPI_Impl::post_status() {
  client().post_status();
}

void TorrentsAPI_Impl::add_url(const std::string& url, const std::u16string& resume_name) {
  torrent::Client& c = client();
  if (c.has_torrent()) throw std::runtime_error("cannot add more than one torrent");
  if (policy_.required && !net::is_http_url(url))
    common::throw_error(common::win_error_code(0), "sign.missing");  // a magnet link
  if (policy_.required && (!add_call_ || !bg_)) {
    // Called directly (no page call to answer later): the two downloads run here.
    boost::system::error_code ec;
    const std::vector<char> data =
        torrent::fetch_url(url, torrent::kMaxTorrentFileBytes, ec, &stopping_);
    if (ec) common::throw_error(ec, "torrent_info");
    const std::vector<char> sig =
        torrent::fetch_url(url + ".minisig", kMaxSignatureBytes, ec, &stopping_);
    check_signed(
        policy_, data,
        ec ? std::nullopt : std::optional<std::string>(std::string(sig.begin(), sig.end())), ec);
    c.add_torrent_data(data, resume_name);
    return;
  }
  if (!add_call_ || !bg_ || !net::is_http_url(url)) {
    c.add_url(url, resume_name);  // magnet links, and schemes that fail at once
    return;
  }
  // The download runs elsewhere; this call is answered, and the torrent calls after it run,
  // when it ends.
  fetch_call_ = std::move(add_call_);
  fetch_resume_name_ = resume_name;
  fetch_url_ = url;
  fetched_torrent_.reset();
  calls_->hold();
  start_fetch(url, torrent::kMaxTorrentFileBytes);
}

void TorrentsAPI_Impl::start_fetch(const std::string& url, std::size_t max_bytes) {
  std::weak_ptr<TorrentsAPI_Impl> weak =
      std::static_pointer_cast<TorrentsAPI_Impl>(shared_from_this());
  bridge::BgThread* bg = bg_;
  fetch_ = std::make_unique<torrent::UrlFetch>(
      url, max_bytes, stopping_, [weak, bg](std::vector<char> data, boost::system::error_code ec) {
        bg->post([weak, data = std::move(data), ec]() mutable {
          if (auto self = weak.lock()) self->finish_add_url(std::move(data), ec);
        });
      });
}

void TorrentsAPI_Impl::finish_add_url(std::vector<char> data, boost::system::error_code ec) {
  fetch_.reset();  // its thread has handed this over and is ending
  bridge::CompletionRef done = std::move(fetch_call_);
  if (!done || bridge::is_shutting_down()) return;
  if (policy_.required && !fetched_torrent_ && !ec) {
    // The .torrent is here; its signature next, and only then libtorrent.
    fetched_torrent_ = std::move(data);
    fetch_call_ = std::move(done);
    start_fetch(fetch_url_ + ".minisig", kMaxSignatureBytes);
    return;
  }
  std::string out = "undefined";
  bool added = true;
  try {
    if (fetched_torrent_) {
      const std::vector<char> torrent = std::move(*fetched_torrent_);
      fetched_torrent_.reset();
      check_signed(
          policy_, torrent,
          ec ? std::nullopt : std::optional<std::string>(std::string(data.begin(), data.end())),
          ec);
      client().add_torrent_data(torrent, fetch_resume_name_);
    } else {
      if (ec) common::throw_error(ec, "torrent_info");
      client().add_torrent_data(data, fetch_resume_name_);
    }
  } catch (...) {
    out = bridge::current_exception_text();
    added = false;
  }
  if (added)
    done->complete(out);
  else
    done->fail(out);
  calls_->release();
}

bool TorrentsAPI_Impl::handle_call(bridge::ApiCall& call) {
  // Alerts go to the document that made the latest torrent call, from that call on.
  if (calls_ && call.completion && call.name().rfind("torrent.", 0) == 0 &&
      !bridge::is_shutting_down()) {
    calls_->post([self = std::static_pointer_cast<TorrentsAPI_Impl>(shared_from_this()),
                  page = call.completion->document()] { self->alerts_to_ = page; });
  }
  if (call.name() != "torrent.add_url") return api_base::handle_call(call);
  if (bridge::is_shutting_down() || !calls_ || !call.completion) return true;  // dropped
  static const bridge::FunctionEntry* const entry = [] {
    for (const bridge::FunctionEntry& e : functions())
      if (e.name == "torrent.add_url") return &e;
    return static_cast<const bridge::FunctionEntry*>(nullptr);
  }();
  auto self = std::static_pointer_cast<TorrentsAPI_Impl>(shared_from_this());
  calls_->post([self, args = call.message.args, done = call.completion] {
    // The handler answers now (returning or throwing), or takes add_call_ for later.
    self->add_call_ = done;
    std::string out;
    const bool ok = entry->write(*self, args, out);
    if (bridge::CompletionRef now = std::move(self->add_call_)) {
      if (ok)
        now->complete(out);
      else
        now->fail(out);
    }
  });
  return true;
}

void TorrentsAPI_Impl::attach(bridge::BrowserRef browser, bridge::BgThread* bg) {
  bg_ = bg;
  calls_ = bg ? std::make_shared<CallQueue>(bg) : nullptr;
  api_base::attach(std::move(browser), calls_.get());
}

void TorrentsAPI_Impl::add_file(const std::string& name, const std::u16string& resume_name) {
  torrent::Client& c = client();
  if (c.has_torrent()) throw std::runtime_error("cannot add more than one torrent");
  if (policy_.required) {
    boost::system::error_code ec;
    std::vector<char> data;
    if (!read_bounded(root_, name, torrent::kMaxTorrentFileBytes, data, ec))
      common::throw_error(ec, "torrent_info");
    std::vector<char> sig;
    std::optional<std::string> minisig;
    boost::system::error_code sig_ec;
    if (read_bounded(root_, name + ".minisig", kMaxSignatureBytes, sig, sig_ec))
      minisig.emplace(sig.begin(), sig.end());
    check_signed(policy_, data, minisig, common::win_error_code(0));
    c.add_torrent_data(data, resume_name);
    return;
  }
  c.add_file(name, resume_name);
}

void TorrentsAPI_Impl::remove() {
  client().remove();
}

void TorrentsAPI_Impl::save_resume_data(int flags, const std::u16string& resume_name) {
  client().save_resume_data(flags, resume_name);
}

bridge::ScriptText TorrentsAPI_Impl::get_status() {
  if (!client_) return {"{}"};
  return {valid_utf8(client_->status())};
}

void TorrentsAPI_Impl::shutdown() {
  // A .torrent download ends at once; the torrent calls waiting for it never run.
  stopping_.cancel();
  if (calls_) calls_->close();
  // The client is used on bg_thread only; its end is queued there too, behind whatever torrent
  // call or alert delivery is running. Deliveries still queued see shutting_down and do nothing.
  auto drop = [self = std::static_pointer_cast<TorrentsAPI_Impl>(shared_from_this())] {
    self->fetch_.reset();
    self->fetch_call_.reset();
    if (self->client_) {
      self->client_->abort();
      self->client_.reset();
    }
  };
  if (bg_)
    bg_->post(std::move(drop));
  else
    drop();
}
