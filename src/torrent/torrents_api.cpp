#include "torrent/torrents_api.hpp"

#include "bridge/flags.hpp"
#include "bridge/script_text.hpp"
#include "common/config.hpp"
#include "common/error.hpp"
#include "common/text.hpp"

#include <stdexcept>

namespace {

// Page texts are UTF-8 here; bytes that are not (a peer's or tracker's text) become U+FFFD.
std::string valid_utf8(const std::string& text) {
  if (common::is_valid_utf8(text)) return text;
  return common::utf16_to_utf8(common::utf8_to_utf16(text));
}

}  // namespace

TorrentsAPI_Impl::TorrentsAPI_Impl(const bridge::ModuleContext& context, ClientFactory factory)
    : root_(context.game_root), factory_(std::move(factory)) {
  if (!factory_) factory_ = &torrent::create_client;
}

TorrentsAPI_Impl::~TorrentsAPI_Impl() = default;

const bridge::FunctionTable& TorrentsAPI_Impl::functions() {
  using bridge::CallKind;
  using bridge::fn;
  using M = TorrentsAPI_Impl;
  static const bridge::FunctionTable table = {
      fn("torrent.session_start", "flags, alert_mask",
         "Start libtorrent session. |flags| should be 3, |alert_mask| should be 1",
         CallKind::async, &M::session_start),
      fn("torrent.session_stop", "", "End libtorrent session", CallKind::async, &M::session_stop),
      fn("torrent.pause", "paused", "Pause libtorrent session if |paused| is true, resume otherwise",
         CallKind::async, &M::pause),
      fn("torrent.set_alert_mask", "mask", "Set libtorrent alert mask", CallKind::async,
         &M::set_alert_mask),
      fn("torrent.set_session_option", "name, value", "Set libtorrent session option",
         CallKind::async, &M::set_session_option),
      fn("torrent.listen_on", "port_first, port_last", "Set libtorrent port range",
         CallKind::async, &M::listen_on),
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

bridge::ModuleSpec TorrentsAPI_Impl::spec(ClientFactory factory) {
  return bridge::module_spec<TorrentsAPI_Impl>(
      "TorrentsAPI_Impl", [factory](const bridge::ModuleContext& context) -> bridge::ModuleRef {
        return std::make_shared<TorrentsAPI_Impl>(context, factory);
      });
}

torrent::Client& TorrentsAPI_Impl::client() {
  if (!client_) common::throw_error(common::win_error_code(21), "");  // the device is not ready
  return *client_;
}

void TorrentsAPI_Impl::session_start(int flags, int alert_mask) {
  if (common::CommandLine::global().has_switch("no-torrents"))
    throw std::runtime_error("torrents are disabled");
  if (client_) throw std::runtime_error("session already started");
  std::shared_ptr<torrent::Client> client = factory_(root_, flags, alert_mask);

  // libtorrent's thread calls this when alerts wait; it only wakes bg_thread.
  std::weak_ptr<TorrentsAPI_Impl> weak =
      std::static_pointer_cast<TorrentsAPI_Impl>(shared_from_this());
  bridge::BgThread* bg = bg_thread();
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
    post_script(std::move(script));
  });
}

void TorrentsAPI_Impl::session_stop() {
  torrent::Client& c = client();
  c.abort();
  if (!bridge::is_shutting_down()) deliver_alerts();
  client_.reset();
}

void TorrentsAPI_Impl::pause(bool paused) { client().pause(paused); }

void TorrentsAPI_Impl::set_alert_mask(int mask) { client().set_alert_mask(mask); }

void TorrentsAPI_Impl::set_session_option(const std::u16string& name, double value) {
  torrent::Client& c = client();
  std::string narrow(name.size(), '\0');
  for (std::size_t i = 0; i < name.size(); ++i) narrow[i] = static_cast<char>(name[i]);
  c.set_session_option(narrow, value);
}

void TorrentsAPI_Impl::listen_on(int port_first, int port_last) {
  client().listen_on(port_first, port_last);
}

void TorrentsAPI_Impl::enable_upnp(bool enabled) { client().enable_upnp(enabled); }

void TorrentsAPI_Impl::enable_natpmp(bool enabled) { client().enable_natpmp(enabled); }

void TorrentsAPI_Impl::post_status() { client().post_status(); }

void TorrentsAPI_Impl::add_url(const std::string& url, const std::u16string& resume_name) {
  torrent::Client& c = client();
  if (c.has_torrent()) throw std::runtime_error("cannot add more than one torrent");
  c.add_url(url, resume_name);
}

void TorrentsAPI_Impl::add_file(const std::string& name, const std::u16string& resume_name) {
  torrent::Client& c = client();
  if (c.has_torrent()) throw std::runtime_error("cannot add more than one torrent");
  c.add_file(name, resume_name);
}

void TorrentsAPI_Impl::remove() { client().remove(); }

void TorrentsAPI_Impl::save_resume_data(int flags, const std::u16string& resume_name) {
  client().save_resume_data(flags, resume_name);
}

bridge::ScriptText TorrentsAPI_Impl::get_status() {
  if (!client_) return {"{}"};
  return {valid_utf8(client_->status())};
}

void TorrentsAPI_Impl::shutdown() {
  // The client is used on bg_thread only; its end is queued there too, behind whatever torrent
  // call or alert delivery is running. Deliveries still queued see shutting_down and do nothing.
  auto drop = [self = std::static_pointer_cast<TorrentsAPI_Impl>(shared_from_this())] {
    if (self->client_) {
      self->client_->abort();
      self->client_.reset();
    }
  };
  if (bridge::BgThread* bg = bg_thread())
    bg->post(std::move(drop));
  else
    drop();
}
