// The web process side of the script bridge, loaded by WebKitGTK into every web process.
//
// The UI process hands over, as initialization data "(ayayas)": the prelude (the page's
// `launcher` object), the encoded signature table and the allowed origins. For every frame whose
// origin is allowed, `api_call` is defined (not writable) in the frame's window and the prelude
// runs. A call is checked and packed here, so wrong calls throw at once in the calling script;
// good ones go to the UI process in "api" messages (one per page and script run), and each
// answer comes back numbered and runs in the frame that made the call. Every frame, allowed or not, gets a
// window.open that sends unnamed pop-ups to the UI process (they open in the user's browser).
#include "bridge/jsc_value.hpp"
#include "bridge/message.hpp"
#include "bridge/render.hpp"
#include "browser/origin.hpp"

#include <webkit2/webkit-web-extension.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct ExtensionState {
  std::string prelude;
  bridge::SignatureTable signatures;
  browser::OriginPolicy origins;
};

ExtensionState* state = nullptr;

// One promise-returning call waiting for its answer.
class PendingCall {
 public:
  PendingCall(WebKitFrame* frame, JSCContext* context)
      : frame_(WEBKIT_FRAME(g_object_ref(frame))), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingCall(PendingCall&& other) noexcept
      : frame_(std::exchange(other.frame_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  PendingCall& operator=(PendingCall&&) = delete;
  ~PendingCall() {
    if (frame_) g_object_unref(frame_);
    if (context_) g_object_unref(context_);
  }

  WebKitFrame* frame() const { return frame_; }

  // True while the calling frame still shows the document that made the call: after a
  // navigation the same call id belongs to another call.
  bool current() const {
    JSCContext* now = webkit_frame_get_js_context(frame_);
    if (now) g_object_unref(now);
    return now == context_;
  }
  JSCContext* context() const { return context_; }

 private:
  WebKitFrame* frame_;
  JSCContext* context_;
};

// The calls of one page. Every call made while a script runs is queued and goes to the UI
// process in one "api" message once the script has returned; the answers come back in batches
// as "api-answers" messages "a(tay)" (call number, script).
struct PageState {
  WebKitWebPage* page = nullptr;  // owns this state
  GVariantBuilder batch;          // "a(tbssayt)": frame id, main frame, origin, URI, call, number
  gsize queued = 0;
  guint flush_source = 0;
  guint64 next_number = 1;        // 0: a call without an answer
  std::unordered_map<guint64, PendingCall> pending;
};

gboolean flush_calls(gpointer data) {
  auto* state = static_cast<PageState*>(data);
  state->flush_source = 0;
  if (state->queued == 0) return G_SOURCE_REMOVE;
  GVariant* calls = g_variant_builder_end(&state->batch);
  g_variant_builder_init(&state->batch, G_VARIANT_TYPE("a(tbssayt)"));
  state->queued = 0;
  GVariant* params =
      g_variant_new("(t@a(tbssayt))", static_cast<guint64>(webkit_web_page_get_id(state->page)), calls);
  webkit_web_page_send_message_to_view(state->page, webkit_user_message_new("api", params), nullptr,
                                       nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), "api-answers") != 0) return FALSE;
  auto* state = static_cast<PageState*>(data);
  GVariant* answers = webkit_user_message_get_parameters(message);
  if (!answers || !g_variant_is_of_type(answers, G_VARIANT_TYPE("a(tay)"))) return TRUE;
  // Answers for the same document run as one script: each is a complete statement
  // (launcher._end_call(...)) and settling a promise never throws. Should one not even parse,
  // nothing of the joined script has run, and each answer runs on its own.
  std::string script;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // offset, size of each answer
  JSCContext* context = nullptr;                            // owned reference
  auto evaluate = [&](const char* text, std::size_t size) -> bool {
    JSCValue* value = jsc_context_evaluate(context, text, static_cast<gssize>(size));
    if (value) g_object_unref(value);
    JSCException* e = jsc_context_get_exception(context);
    const bool syntax = e && g_strcmp0(jsc_exception_get_name(e), "SyntaxError") == 0;
    jsc_context_clear_exception(context);
    return !syntax;
  };
  auto run = [&] {
    if (context && !script.empty() && !evaluate(script.data(), script.size()))
      for (const auto& [offset, size] : pieces) evaluate(script.data() + offset, size);
    script.clear();
    pieces.clear();
  };
  GVariantIter iter;
  g_variant_iter_init(&iter, answers);
  guint64 number = 0;
  GVariant* text = nullptr;
  while (g_variant_iter_next(&iter, "(t@ay)", &number, &text)) {
    auto found = state->pending.find(number);
    if (found != state->pending.end()) {
      const PendingCall call = std::move(found->second);
      state->pending.erase(found);
      if (call.current()) {
        if (call.context() != context) {
          run();
          if (context) g_object_unref(context);
          context = JSC_CONTEXT(g_object_ref(call.context()));
        }
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_variant_get_fixed_array(text, &size, 1));
        pieces.emplace_back(script.size(), size);
        script.append(data, size).append(";\n");
      }
    }
    g_variant_unref(text);
  }
  run();
  if (context) g_object_unref(context);
  return TRUE;
}

void destroy_page_state(gpointer data) {
  auto* state = static_cast<PageState*>(data);
  if (state->flush_source) g_source_remove(state->flush_source);
  g_variant_builder_clear(&state->batch);
  delete state;
}

PageState* page_state(WebKitWebPage* page) {
  static const char* key = "launcher-page-state";
  auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), key));
  if (state) return state;
  state = new PageState;
  state->page = page;
  g_variant_builder_init(&state->batch, G_VARIANT_TYPE("a(tbssayt)"));
  g_object_set_data_full(G_OBJECT(page), key, state, destroy_page_state);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), state);
  return state;
}

// A frame shows a new document: calls of the old one will never be answered there.
void forget_calls_of(WebKitWebPage* page, WebKitFrame* frame) {
  auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), "launcher-page-state"));
  if (!state) return;
  std::erase_if(state->pending, [frame](const auto& entry) { return entry.second.frame() == frame; });
}

// The page and frame a definition of api_call belongs to.
struct CallSite {
  WebKitWebPage* page;  // not owned: the function lives in one of its frames
  WebKitFrame* frame;   // owned reference
  std::string origin;
};

void destroy_call_site(gpointer data) {
  auto* site = static_cast<CallSite*>(data);
  g_object_unref(site->frame);
  delete site;
}

JSCValue* api_call(GPtrArray* args, gpointer data) {
  auto* site = static_cast<CallSite*>(data);
  JSCContext* context = jsc_context_get_current();
  std::vector<bridge::JscScriptValue> values;
  values.reserve(args->len);
  for (guint i = 0; i < args->len; ++i)
    values.emplace_back(static_cast<JSCValue*>(g_ptr_array_index(args, i)));
  std::vector<const bridge::ScriptValue*> pointers;
  pointers.reserve(values.size());
  for (const auto& v : values) pointers.push_back(&v);

  bridge::ApiMessage message;
  std::string exception;
  if (!bridge::pack_api_call(bridge::api_native_name, pointers, state->signatures, message,
                             exception)) {
    jsc_context_throw(context, exception.c_str());
    return jsc_value_new_undefined(context);
  }
  PageState* page = page_state(site->page);
  guint64 number = 0;
  if (message.call_id >= 0) {
    number = page->next_number++;
    page->pending.emplace(number, PendingCall(site->frame, context));
  }
  const std::string body = bridge::encode_message(message);
  const char* uri = webkit_frame_get_uri(site->frame);
  g_variant_builder_add(&page->batch, "(tbss@ayt)",
                        static_cast<guint64>(webkit_frame_get_id(site->frame)),
                        webkit_frame_is_main_frame(site->frame), site->origin.c_str(),
                        uri ? uri : "",
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, body.data(), body.size(), 1),
                        number);
  ++page->queued;
  if (!page->flush_source)
    page->flush_source = g_idle_add_full(G_PRIORITY_HIGH, flush_calls, page, nullptr);
  return jsc_value_new_undefined(context);
}

// window.open for every frame: a call without a window name (or "_blank") becomes an "open"
// message with the absolute URL; named windows stay with the engine.
constexpr const char* open_wrapper = R"((function(send) {
  var open = window.open;
  window.open = function(url, name) {
    if (name === undefined || name === null || name === '' || String(name).toLowerCase() === '_blank') {
      if (url !== undefined && url !== null && String(url) !== '')
        send(new URL(String(url), document.baseURI).href);
      return null;
    }
    return open.apply(window, arguments);
  };
}))";

struct OpenSite {
  WebKitWebPage* page;
};

void send_open(const char* url, gpointer data) {
  auto* site = static_cast<OpenSite*>(data);
  if (!url) return;
  webkit_web_page_send_message_to_view(
      site->page, webkit_user_message_new("open", g_variant_new("(s)", url)), nullptr, nullptr,
      nullptr);
}

void install_open_wrapper(JSCContext* context, WebKitWebPage* page) {
  JSCValue* wrapper = jsc_context_evaluate(context, open_wrapper, -1);
  if (!wrapper || !jsc_value_is_function(wrapper)) {
    if (wrapper) g_object_unref(wrapper);
    jsc_context_clear_exception(context);
    return;
  }
  JSCValue* send = jsc_value_new_function(
      context, nullptr, G_CALLBACK(send_open), new OpenSite{page},
      [](gpointer p) { delete static_cast<OpenSite*>(p); }, G_TYPE_NONE, 1, G_TYPE_STRING);
  JSCValue* done = jsc_value_function_call(wrapper, JSC_TYPE_VALUE, send, G_TYPE_NONE);
  if (done) g_object_unref(done);
  jsc_context_clear_exception(context);
  g_object_unref(send);
  g_object_unref(wrapper);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* window = jsc_context_get_global_object(context);
  // The object can be cleared twice for one window (a pop-up's first blank page): everything
  // below is done once per window.
  if (jsc_value_object_has_property(window, "api_call")) {
    g_object_unref(window);
    g_object_unref(context);
    return;
  }
  forget_calls_of(page, frame);
  install_open_wrapper(context, page);

  const char* uri = webkit_frame_get_uri(frame);
  std::string origin = browser::origin_of(uri ? uri : "");
  if (state->origins.allows(origin)) {
    auto* site = new CallSite{page, WEBKIT_FRAME(g_object_ref(frame)), std::move(origin)};
    JSCValue* function = jsc_value_new_function_variadic(
        context, "api_call", G_CALLBACK(api_call), site, destroy_call_site, JSC_TYPE_VALUE);
    jsc_value_object_define_property_data(window, "api_call", JSC_VALUE_PROPERTY_ENUMERABLE,
                                          function);
    g_object_unref(function);
    JSCValue* result =
        jsc_context_evaluate(context, state->prelude.data(), static_cast<gssize>(state->prelude.size()));
    if (JSCException* e = jsc_context_get_exception(context)) {
      g_warning("launcher prelude: %s", jsc_exception_get_message(e));
      jsc_context_clear_exception(context);
    }
    if (result) g_object_unref(result);
  }
  g_object_unref(window);
  g_object_unref(context);
}

std::string bytes_of(GVariant* value) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(value, &size, 1));
  return std::string(data ? data : "", size);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension*, GVariant* data) {
  state = new ExtensionState;
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE("(ayayas)"))) {
    GVariant* prelude = g_variant_get_child_value(data, 0);
    GVariant* signatures = g_variant_get_child_value(data, 1);
    GVariant* origins = g_variant_get_child_value(data, 2);
    state->prelude = bytes_of(prelude);
    if (!bridge::decode_signatures(bytes_of(signatures), state->signatures))
      state->signatures.clear();
    std::vector<std::string> list;
    GVariantIter iter;
    g_variant_iter_init(&iter, origins);
    const char* origin = nullptr;
    while (g_variant_iter_next(&iter, "&s", &origin)) list.emplace_back(origin);
    state->origins = browser::OriginPolicy(std::move(list));
    g_variant_unref(prelude);
    g_variant_unref(signatures);
    g_variant_unref(origins);
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
