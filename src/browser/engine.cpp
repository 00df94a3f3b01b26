/*
 * Runs the launcher's WebKitGTK browsers. It builds one web context and one settings object, then
 * creates views. Each view's signals reach static handlers through a heap View record.
 * NavigationPolicy judges loads and pop-ups, a custom scheme serves built-in resources, and "api"
 * batches from the web extension go to the bridge dispatcher. on_view_destroyed is the only place
 * a View is freed, and shutdown destroys every widget so that this path runs for each view.
 * Engine's methods forward to Impl.
 */
#include "browser/engine.hpp"

#include "bridge/flags.hpp"
#include "browser/batch.hpp"
#include "browser/error_page.hpp"
#include "browser/navigation_policy.hpp"
#include "browser/page_channel.hpp"
#include "browser/resources.hpp"
#include "browser/test_log.hpp"
#include "net/http.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace browser {
namespace {

constexpr const char* kErrorPageUrl = "launcher://error.html";
constexpr const char* kSchemeName = "launcher";

// The extension's messages to the UI process.
// "open" (ssb): an unnamed pop-up's URL, the calling frame's origin ("null" when opaque) and
// whether the frame had the user's activation.
constexpr const char* kOpenMessageName = "open";
constexpr const char* kOpenMessageType = "(ssb)";

// The parameters of an "api" message: the page id and the call records of browser/batch.hpp.
constexpr const char* kApiMessageType = "(tay)";

const char* referer_of(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
  return headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
}

}  // namespace

// A non-empty "url" switch wins. Otherwise the ini's "url"/"start" entry is used, with
// kBuiltinStartUrl when that is absent.
std::string start_url(const common::CommandLine& command_line, const std::filesystem::path& ini) {
  std::string url = command_line.switch_value("url");
  if (!url.empty()) return url;
  return common::ini_get(ini, "url", "start", kBuiltinStartUrl);
}

EngineConfig EngineConfig::from(const common::CommandLine& command_line,
                                const std::filesystem::path& exe_dir) {
  EngineConfig config;
  const auto ini = exe_dir / "launcher.ini";
  config.start_url = browser::start_url(command_line, ini);
  config.enable_menu = command_line.has_switch("enable-menu");
  config.disable_gpu = command_line.has_switch("disable-gpu");
  config.data_dir = exe_dir / "data";
  config.extension_dir = exe_dir / "webext";
  config.origins =
      OriginPolicy::for_start_url(config.start_url, common::ini_get(ini, "security", "origins"));
  return config;
}

struct Engine::Impl {
  // One record per WebKitWebView. It is attached to the widget as "launcher-view" and passed as
  // user data to every signal handler of that view.
  struct View {
    Impl* impl = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* popup_window = nullptr;  // the pop-up's own window; null for the main browser
    bool shown = false;
    std::shared_ptr<ViewBrowser> browser;
    // Shared with the ViewBrowser and, weakly, with answer frames; detached when the view is
    // destroyed.
    std::shared_ptr<Outbox> outbox;
    NavigationPolicy::View navigation;  // what the frames of this view may do
  };

  EngineConfig config;
  ShellHooks hooks;
  BridgeHooks bridge;
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  std::vector<View*> views;  // views[0] is the main browser while it exists
  View* main = nullptr;
  // Set once shutdown begins. It stops new pop-ups and a new main browser, stops serving api
  // calls, and keeps last_browser_closed from firing.
  bool closed = false;
  // A placeholder; the constructor replaces it once the config's origins are known.
  NavigationPolicy policy{OriginPolicy{}};  // set with the config

  // ---- set-up -------------------------------------------------------------------------------

  void create_context() {
    const auto data = config.data_dir.string();
    // An empty cache_dir means the cache lives under the data directory.
    const auto cache = (config.cache_dir.empty() ? config.data_dir : config.cache_dir).string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    const auto cookies = (config.data_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                                 cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // The local reference is released once the context has been created from the manager.
    g_object_unref(manager);

    // The extension directory and the handler must be in place before a web process starts, since
    // the signal fires as each one starts.
    webkit_web_context_set_web_extensions_directory(context, config.extension_dir.c_str());
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_initialize_extensions),
                     this);
    // There is no destroy notify, so this Impl must outlive the context; shutdown releases the
    // context.
    webkit_web_context_register_uri_scheme(context, kSchemeName, on_scheme_request, this, nullptr);
    // launcher:// content may be embedded in https pages (pictures, fonts) without mixed content.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), kSchemeName);

    settings = webkit_settings_new();
    // The engine lets scripts open windows freely, and on_decide_policy and on_create decide
    // instead.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, config.enable_menu);
    // Under test the page's console goes to standard output.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, test_log_enabled());
    if (config.disable_gpu)
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // Runs as a web process starts. It hands the extension a "(@ay@ayas)" tuple: the bridge prelude
  // bytes, the encoded signature table and the allowed origins. The byte arrays are copied into
  // the variant, so the local signatures string may go away.
  static void on_initialize_extensions(WebKitWebContext* context, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string signatures = bridge::encode_signatures(self->bridge.signatures);
    GVariantBuilder origins;
    g_variant_builder_init(&origins, G_VARIANT_TYPE("as"));
    for (const auto& o : self->config.origins.origins())
      g_variant_builder_add(&origins, "s", o.c_str());
    GVariant* init = g_variant_new(
        "(@ay@ayas)",
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, self->bridge.prelude.data(),
                                  self->bridge.prelude.size(), 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, signatures.data(), signatures.size(), 1),
        &origins);
    webkit_web_context_set_web_extensions_initialization_user_data(context, init);
  }

  // ---- the launcher scheme ------------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const std::string url = webkit_uri_scheme_request_get_uri(request);
    // Maps the URL to a resource name. A missing resource gets kResourceNotFoundText as a 200 HTML
    // page, while a found but empty one fails the request with code -6 in the launcher's error
    // domain.
    const std::string name = resource_name_from_url(url);
    auto found = find_resource(name);
    if (found && found->empty()) {
      GError* error = g_error_new_literal(launcher_net_error_quark(), -6, "Resource not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const char* type = found ? content_type_for(name) : "text/html";
    std::string body = found ? std::move(*found) : std::string(kResourceNotFoundText);
    const auto size = static_cast<gint64>(body.size());
    // g_bytes_new copies the body, so the string may be destroyed afterwards. The stream holds the
    // bytes and the response holds the stream, so each local reference is dropped once it has been
    // handed on.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, type);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // The content is public and fixed: pages of other origins may fetch it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // ---- browsers -----------------------------------------------------------------------------

  View* add_view(WebKitWebView* view, GtkWidget* popup_window) {
    // The outbox is made first so that the ViewBrowser created next can share it.
    auto* v = new View{this, view, popup_window, false, nullptr, std::make_shared<Outbox>(view)};
    // Lets on_menu_action find the record from the view alone.
    g_object_set_data(G_OBJECT(view), "launcher-view", v);
    v->browser = std::make_shared<ViewBrowser>(view, v->outbox);
    views.push_back(v);
    // The colour shown before the page paints and behind pages without a background.
    const GdkRGBA background{0x50 / 255.0, 0x50 / 255.0, 0x50 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), v);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), v);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), v);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), v);
    g_signal_connect(view, "create", G_CALLBACK(on_create), v);
    g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), v);
    g_signal_connect(view, "close", G_CALLBACK(on_close), v);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), v);
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), v);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), v);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), v);
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), v);
    return v;
  }

  // Handlers are disconnected and the widget's data cleared first, so no later signal reaches the
  // freed record. The browser and outbox are detached because other holders of their shared
  // pointers may outlive the view. When the last view goes outside shutdown, last_browser_closed
  // runs.
  static void on_view_destroyed(GtkWidget*, gpointer data) {
    auto* v = static_cast<View*>(data);
    Impl* self = v->impl;
    g_signal_handlers_disconnect_by_data(v->view, v);
    g_object_set_data(G_OBJECT(v->view), "launcher-view", nullptr);
    v->browser->detach();
    v->outbox->detach();
    if (self->main == v) self->main = nullptr;
    self->views.erase(std::remove(self->views.begin(), self->views.end(), v), self->views.end());
    delete v;
    if (self->views.empty() && !self->closed && self->hooks.last_browser_closed)
      self->hooks.last_browser_closed();
  }

  static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* v = static_cast<View*>(data);
    const char* title = webkit_web_view_get_title(view);
    const std::string text = title ? title : "";
    test_log("title", text);
    // A pop-up's own window follows the page title; the main browser reports it only through the
    // hook.
    if (v->popup_window) gtk_window_set_title(GTK_WINDOW(v->popup_window), text.c_str());
    if (v->impl->hooks.title_changed) v->impl->hooks.title_changed(text);
  }

  // Load events feed the view's navigation state. STARTED opens a load. COMMITTED records the
  // document URI and tells the browser whether the new document's origin is allowed. FINISHED is
  // logged and reported to the hook. Other events are ignored.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      v->navigation.load_started();
      return;
    }
    if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      v->navigation.committed(uri ? uri : "");
      v->browser->new_document(
          v->impl->config.origins.allows(origin_of(v->navigation.document_uri())));
      return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    test_log("load-finished", uri ? uri : "");
    if (v->impl->hooks.load_finished) v->impl->hooks.load_finished();
  }

  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, const char* failing_uri,
                                 GError* error, gpointer data) {
    const int code = net_error_from_gerror(error);
    // Returning TRUE marks the failure as handled, so WebKit shows nothing of its own.
    if (code == kNetErrorAborted) return TRUE;  // the frame keeps what it shows
    const std::string url = failing_uri ? failing_uri : "";
    const std::string text = error && error->message ? error->message : "";
    test_log("error-page", std::to_string(code) + "\t" + url);
    const std::string page = build_error_page(lookup_resource("error.html"), url, text, code);
    // Marked before the alternate HTML is loaded, so the policy sees the error page as the
    // launcher's own load and not as a frame's navigation.
    static_cast<View*>(data)->navigation.expect_own_load();
    webkit_web_view_load_alternate_html(view, page.c_str(), kErrorPageUrl, kErrorPageUrl);
    return TRUE;
  }

  // ---- pop-ups ------------------------------------------------------------------------------

  // An unnamed pop-up: http and https open in the user's browser; everything else is dropped.
  static void open_external(const std::string& url) {
    // In test mode an http or https URL is logged instead of launched.
    if (!net::is_http_url(url)) {
      test_log("external-dropped", url);
      return;
    }
    if (test_log_enabled()) {
      test_log("external", url);
      return;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      g_warning("cannot open %s: %s", url.c_str(), error ? error->message : "unknown error");
      g_clear_error(&error);
    }
  }

  // ---- what frames may do (browser/navigation_policy.hpp) ---------------------------------

  bool allowed_initiator(const View* v, WebKitURIRequest* request) const {
    return policy.allowed_initiator(v->navigation, referer_of(request));
  }

  static NavigationType navigation_type(WebKitNavigationAction* action) {
    switch (webkit_navigation_action_get_navigation_type(action)) {
      case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
        return NavigationType::back_forward;
      case WEBKIT_NAVIGATION_TYPE_RELOAD:
        return NavigationType::reload;
      default:
        return NavigationType::other;
    }
  }

  // There are three kinds of decision. A response for the main frame's main resource is checked
  // with main_load_allowed, and a refused one is ignored, so the current document stays. A
  // navigation action is only recorded and always let through. A new-window action follows
  // new_window_action. FALSE lets WebKit's default happen; TRUE follows an ignore.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* v = static_cast<View*>(data);
    Impl* self = v->impl;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // The main view's document changes here or not at all (the request may have left).
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (self->policy.main_load_allowed(v->navigation, uri)) return FALSE;
      test_log("navigation-refused", uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri_text = webkit_uri_request_get_uri(request);
    const std::string uri = uri_text ? uri_text : "";
    const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    // Whether the request's initiator, taken from its Referer header, is one the policy allows.
    const bool allowed = self->allowed_initiator(v, request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      // Any frame's navigation; whether it was the main view's shows when its load starts.
      self->policy.navigation_action(v->navigation, uri, gesture, allowed, navigation_type(action));
      return FALSE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    // The frame name is passed on, so named and unnamed targets can be told apart.
    switch (self->policy.new_window_action(v->navigation, uri, gesture, allowed,
                                           webkit_navigation_action_get_frame_name(action))) {
      case NewWindow::create:
        return FALSE;
      case NewWindow::refuse:
        test_log("popup-refused", uri);
        break;
      case NewWindow::open_external:
        open_external(uri);
        break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Only named pop-ups get here: unnamed links are decided above, and the web extension turns
  // unnamed window.open calls into "open" messages.
  static GtkWidget* on_create(WebKitWebView* parent, WebKitNavigationAction* action,
                              gpointer data) {
    auto* v = static_cast<View*>(data);
    Impl* self = v->impl;
    // Returning null refuses the pop-up.
    if (self->closed) return nullptr;
    // window.open of a frame that is not allowed comes here without a policy decision.
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri_text = webkit_uri_request_get_uri(request);
    const std::string uri = uri_text ? uri_text : "";
    if (!self->policy.may_create(v->navigation, uri,
                                 webkit_navigation_action_is_user_gesture(action) != FALSE,
                                 self->allowed_initiator(v, request))) {
      test_log("popup-refused", uri);
      return nullptr;
    }
    // The new view is created related to the parent, so it shares the parent's web process and
    // settings are set to the shared object.
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(parent));
    webkit_web_view_set_settings(view, self->settings);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A default size. on_ready_to_show resizes to the page's requested geometry when it has one.
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Handlers are attached now, but the window stays hidden until ready-to-show.
    self->add_view(view, window);
    test_log("popup", "created");
    return GTK_WIDGET(view);
  }

  static void on_ready_to_show(WebKitWebView* view, gpointer data) {
    auto* v = static_cast<View*>(data);
    // The main browser has no pop-up window; create_main_browser shows it.
    if (v->shown || !v->popup_window) return;  // may fire twice
    v->shown = true;
    WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(props, &geometry);
    if (geometry.width > 0 && geometry.height > 0)
      gtk_window_resize(GTK_WINDOW(v->popup_window), geometry.width, geometry.height);
    gtk_widget_show_all(v->popup_window);
  }

  // window.close() from the page: a pop-up closes its window, the main browser goes away (and
  // with the last browser the application ends).
  static void on_close(WebKitWebView* view, gpointer data) {
    auto* v = static_cast<View*>(data);
    // Destroying a pop-up's window destroys the view inside it too. Either way, on_view_destroyed
    // frees the record.
    gtk_widget_destroy(v->popup_window ? v->popup_window : GTK_WIDGET(view));
  }

  // ---- messages from the web extension ------------------------------------------------------

  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    auto* v = static_cast<View*>(data);
    const char* name = webkit_user_message_get_name(message);
    GVariant* params = webkit_user_message_get_parameters(message);
    if (g_strcmp0(name, kOpenMessageName) == 0) {
      if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(kOpenMessageType))) {
        const char* url = nullptr;
        const char* origin = nullptr;
        gboolean active = FALSE;
        // The &s forms borrow strings from params, which stay valid while the message is being
        // handled.
        g_variant_get(params, "(&s&sb)", &url, &origin, &active);
        if (v->impl->policy.may_open_external(origin, active != FALSE))
          open_external(url);
        else
          test_log("external-refused", url);
      }
      return TRUE;
    }
    if (g_strcmp0(name, "api") != 0) return FALSE;
    // A malformed api message counts as handled but is ignored.
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(kApiMessageType))) return TRUE;
    Impl* self = v->impl;
    guint64 page_id = 0;
    GVariant* calls = nullptr;
    // The @ay form returns a new reference to the byte array, released once the loop ends.
    g_variant_get(params, "(t@ay)", &page_id, &calls);
    // The extension checked each frame already; a page id or origin that does not fit means the
    // message is not what it claims to be.
    const bool serve = page_id == webkit_web_view_get_page_id(view) && self->main &&
                       !self->closed && !bridge::is_shutting_down() && self->bridge.dispatch;
    // A handler may close this very view (and free v): keep what the loop needs.
    const std::weak_ptr<Outbox> outbox = v->outbox;
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(calls, &size, 1));
    // With no bytes the view is empty, and the loop does not run.
    std::string_view in(bytes ? bytes : "", bytes ? size : 0);
    CallRecord record;
    // Records are read until one is short or malformed. A record whose origin is not allowed or
    // whose body does not decode is skipped without an answer.
    while (serve && next_call(in, record)) {
      bridge::ApiMessage call;
      if (!self->config.origins.allows(record.origin) || !bridge::decode_message(record.body, call))
        continue;
      // Checked again each round, because a previous dispatch may have closed the main browser or
      // started shutdown. Past this point v itself may already be freed.
      if (!self->main || bridge::is_shutting_down()) break;
      bridge::CallFrameRef frame;
      // Only a numbered record with a non-negative call id gets an answer frame; otherwise frame
      // stays empty.
      if (record.number != 0 && call.call_id >= 0)
        frame = std::make_shared<NumberedFrame>(outbox, record.number);
      // A pop-up's calls are served like the main browser's: the answer goes to the calling
      // frame, page callbacks and console reports to the main browser.
      self->bridge.dispatch(std::move(call), self->main->browser, frame);
    }
    g_variant_unref(calls);
    return TRUE;
  }

  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    // FALSE leaves the dialog to WebKit.
    if (!test_log_enabled()) return FALSE;  // the engine's own dialog
    // Under test an alert must not wait for a person: record it and close it.
    const char* text = webkit_script_dialog_get_message(dialog);
    test_log("dialog", text ? text : "");
    // A confirm is accepted; other dialog types are just closed.
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer) {
    g_warning("web process ended (%d)", static_cast<int>(reason));
  }

  // ---- context menu -------------------------------------------------------------------------

  struct MenuCommand {
    const char* action;
    const char* label;
  };
  // on_menu_action matches these action names; the labels use GTK mnemonics.
  static constexpr MenuCommand kMenuCommands[] = {
      {"show-devtools", "_Show DevTools"}, {"reload", "_Reload"},
      {"test-page", "_Test Page"},         {"test-downloading", "Test _downloading"},
      {"test-patching", "Test _patching"},
  };

  static void on_menu_action(GSimpleAction* action, GVariant*, gpointer data) {
    auto* view = WEBKIT_WEB_VIEW(data);
    const std::string name = g_action_get_name(G_ACTION(action));
    // The launcher's own loads, not a frame's.
    if (auto* v = static_cast<View*>(g_object_get_data(G_OBJECT(view), "launcher-view")))
      v->navigation.expect_own_load(name != "show-devtools");
    if (name == "show-devtools")
      webkit_web_inspector_show(webkit_web_view_get_inspector(view));
    else if (name == "reload")
      webkit_web_view_reload(view);
    else if (name == "test-page")
      webkit_web_view_load_uri(view, "launcher://test.html");
    else if (name == "test-downloading")
      webkit_web_view_load_uri(view, "launcher://test_download.html");
    else if (name == "test-patching")
      webkit_web_view_load_uri(view, "launcher://test_patch.html");
  }

  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer data) {
    auto* v = static_cast<View*>(data);
    // Without the switch there is no menu at all, wherever the click was.
    if (!v->impl->config.enable_menu) {
      test_log("context-menu", "");
      return TRUE;
    }
    // The launcher's commands come after WebKit's own items, behind a separator.
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    for (const auto& command : kMenuCommands) {
      GSimpleAction* action = g_simple_action_new(command.action, nullptr);
      // g_signal_connect_object drops the connection when the view goes. The menu item keeps the
      // action, so the local reference is released.
      g_signal_connect_object(action, "activate", G_CALLBACK(on_menu_action), view,
                              GConnectFlags(0));
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(
                                           G_ACTION(action), command.label, nullptr));
      g_object_unref(action);
    }
    if (test_log_enabled()) {
      // The items as shown, for the tests: the engine's own (by action) and ours (by label).
      std::string items;
      // Builds a line such as "3|-|show-devtools|reload", with WebKit's stock items given as their
      // enum value.
      for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        if (!items.empty()) items += '|';
        if (webkit_context_menu_item_is_separator(entry)) {
          items += "-";
        } else if (GAction* action = webkit_context_menu_item_get_gaction(entry)) {
          items += g_action_get_name(action);
        } else {
          items +=
              std::to_string(static_cast<int>(webkit_context_menu_item_get_stock_action(entry)));
        }
      }
      test_log("context-menu", items);
    }
    // FALSE lets WebKit show the menu with the appended items.
    return FALSE;
  }

  // ---- shutdown -----------------------------------------------------------------------------

  void shutdown() {
    // Repeated calls do nothing. closed is set first, so on_view_destroyed does not report the
    // last browser closing.
    if (closed) return;
    closed = true;
    // Destroying a view runs on_view_destroyed, which removes it from the list.
    while (!views.empty()) {
      // Taken from the back, so pop-ups go before the main browser at views[0].
      View* v = views.back();
      gtk_widget_destroy(v->popup_window ? v->popup_window : GTK_WIDGET(v->view));
      // If the destroy handler did not run, the record is still last; freeing it directly keeps
      // the loop from repeating forever.
      if (!views.empty() && views.back() == v) {  // not destroyed (no toplevel): drop it
        on_view_destroyed(GTK_WIDGET(v->view), v);
      }
    }
    // Settings and context are released only after every view is gone.
    if (settings) g_object_unref(settings);
    settings = nullptr;
    if (context) g_object_unref(context);
    context = nullptr;
  }
};

Engine::Engine(EngineConfig config, ShellHooks hooks, BridgeHooks bridge)
    : impl_(std::make_unique<Impl>()) {
  // The order matters: policy is built from the config's origins, and create_context's extension
  // handler reads the bridge hooks, so both are set before it.
  impl_->config = std::move(config);
  impl_->policy = NavigationPolicy(impl_->config.origins);
  impl_->hooks = std::move(hooks);
  impl_->bridge = std::move(bridge);
  impl_->create_context();
}

Engine::~Engine() {
  // Destruction runs the same idempotent shutdown.
  shutdown();
}

WebKitWebView* Engine::create_main_browser(GtkContainer* parent) {
  // There is only one main browser at a time, and none after shutdown.
  if (impl_->main || impl_->closed) return nullptr;
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                            "settings", impl_->settings, nullptr));
  // add_view runs before the first load, so its handlers see every event of that load.
  impl_->main = impl_->add_view(view, nullptr);
  gtk_container_add(parent, GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, impl_->config.start_url.c_str());
  return view;
}

bridge::BrowserRef Engine::main_browser() const {
  // Empty once the main browser has been destroyed.
  return impl_->main ? impl_->main->browser : nullptr;
}

int Engine::browser_count() const {
  // Pop-ups are counted as well as the main browser.
  return static_cast<int>(impl_->views.size());
}

const EngineConfig& Engine::config() const {
  return impl_->config;
}

void Engine::shutdown() {
  impl_->shutdown();
}

}  // namespace browser
