// The web process side of the script bridge, loaded by WebKitGTK into every web process.
//
// The UI process hands over, as initialization data "(ayayas)": the prelude (the page's
// `launcher` object), the encoded signature table and the allowed origins. For every frame whose
// origin is allowed (and whose document's origin is not opaque: sandboxed frames, data:
// documents), `api_call` is defined (read only) in the frame's window and the prelude runs. A
// call is checked and packed here, so wrong calls throw at once in the calling script; good ones
// go to the UI process in "api" messages (one per page and script run), and each answer comes
// back numbered and settles its call in the frame that made it, on its own: the page's
// launcher._end_call is called with the answer's values (bridge/answer_jsc.hpp), and only an
// answer of another shape is compiled and run as a script. A call whose frame goes, or shows
// another document, is released at once: it will never be answered there. Every frame,
// allowed or not, gets a window.open that sends unnamed pop-ups to the UI process (they open in
// the user's browser, subject to the frame's origin: see browser/engine.cpp).
#include "bridge/answer_jsc.hpp"
#include "bridge/message.hpp"
#include "bridge/render.hpp"
#include "bridge/script_value_jsc.hpp"
#include "browser/batch.hpp"
#include "browser/origin.hpp"
#include "browser/test_log.hpp"

#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

struct ExtensionState {
  std::string prelude;
  bridge::SignatureTable signatures;
  browser::OriginPolicy origins;
};

ExtensionState* state = nullptr;

// The script context of a frame's document in a world (stable while the frame shows that
// document). The JavaScriptCore C API is the fast path for the calls; WebKitGTK 4.1 marks its
// entry deprecated in favour of the GLib wrappers, which cost several objects per call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
JSGlobalContextRef document_context(WebKitFrame* frame, WebKitScriptWorld* world) {
  return webkit_frame_get_javascript_context_for_script_world(frame, world);
}
#pragma GCC diagnostic pop

// One promise-returning call waiting for its answer. The frame is not owned: the page's state
// drops every call of a frame when the frame goes (see watch_frame) and when it shows a new
// document (forget_calls_of), which also releases the document's script context.
class PendingCall {
 public:
  PendingCall(WebKitFrame* frame, JSGlobalContextRef context)
      : frame_(frame), context_(JSGlobalContextRetain(context)) {}
  PendingCall(PendingCall&& other) noexcept
      : frame_(std::exchange(other.frame_, nullptr)),
        context_(std::exchange(other.context_, nullptr)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  PendingCall& operator=(PendingCall&&) = delete;
  ~PendingCall() {
    if (context_) JSGlobalContextRelease(context_);
  }

  WebKitFrame* frame() const { return frame_; }
  // True while the calling frame still shows the document that made the call: after a
  // navigation the same call id belongs to another call.
  bool current() const {
    return document_context(frame_, webkit_script_world_get_default()) == context_;
  }
  JSGlobalContextRef context() const { return context_; }

 private:
  WebKitFrame* frame_;
  JSGlobalContextRef context_;  // retained
};

// Runs script in context as a script of its own: what it throws stays with it.
void evaluate(JSGlobalContextRef context, std::string_view script) {
  const std::string text_utf8(script);
  JSStringRef text = JSStringCreateWithUTF8CString(text_utf8.c_str());
  JSValueRef exception = nullptr;
  JSEvaluateScript(context, text, nullptr, nullptr, 0, &exception);
  JSStringRelease(text);
}

// The calls of one page. Every call made while a script runs is queued and goes to the UI
// process in one "api" message "(tay)" (page id, call records of browser/batch.hpp) once the
// script has returned; the answers come back in batches as "api-answers" messages "ay".
struct PageState {
  WebKitWebPage* page = nullptr;  // owns this state
  std::string batch;              // call records
  gsize queued = 0;
  guint flush_source = 0;
  guint64 next_number = 1;  // 0: a call without an answer
  std::unordered_map<guint64, PendingCall> pending;
  std::unordered_set<WebKitFrame*> watched;  // frames with a weak reference to this state
};

gboolean flush_calls(gpointer data) {
  auto* state = static_cast<PageState*>(data);
  state->flush_source = 0;
  if (state->queued == 0) return G_SOURCE_REMOVE;
  auto* batch = new std::string(std::move(state->batch));
  state->batch.clear();
  state->queued = 0;
  GBytes* bytes = g_bytes_new_with_free_func(
      batch->data(), batch->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, batch);
  GVariant* params =
      g_variant_new("(t@ay)", static_cast<guint64>(webkit_web_page_get_id(state->page)),
                    g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE));
  g_bytes_unref(bytes);
  webkit_web_page_send_message_to_view(state->page, webkit_user_message_new("api", params), nullptr,
                                       nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), "api-answers") != 0) return FALSE;
  auto* state = static_cast<PageState*>(data);
  GVariant* answers = webkit_user_message_get_parameters(message);
  if (!answers || !g_variant_is_of_type(answers, G_VARIANT_TYPE_BYTESTRING)) return TRUE;
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(answers, &size, 1));
  std::string_view in(bytes ? bytes : "", bytes ? size : 0);
  browser::AnswerRecord answer;
  // Each answer settles on its own, as it would have on its own message: one that throws in the
  // page (a replaced launcher._end_call) leaves the others settled.
  while (browser::next_answer(in, answer)) {
    auto found = state->pending.find(answer.number);
    if (found == state->pending.end()) continue;
    const PendingCall call = std::move(found->second);
    state->pending.erase(found);
    if (call.current() && !bridge::settle_answer(call.context(), answer.script))
      evaluate(call.context(), answer.script);
  }
  return TRUE;
}

void frame_gone(gpointer data, GObject* gone);

// Drops the calls that will never be answered where they were made (their frame went, or shows
// another document), releasing their script contexts; recorded under test with their number.
template <class Stale>
void release_calls(PageState* state, Stale stale) {
  const std::size_t released = std::erase_if(state->pending, stale);
  if (released > 0 && browser::test_log_enabled())
    browser::test_log("calls-released", std::to_string(released));
}

void destroy_page_state(gpointer data) {
  auto* state = static_cast<PageState*>(data);
  if (state->flush_source) g_source_remove(state->flush_source);
  for (WebKitFrame* frame : state->watched) g_object_weak_unref(G_OBJECT(frame), frame_gone, state);
  delete state;
}

// A frame went away: its calls will never be answered.
void frame_gone(gpointer data, GObject* gone) {
  auto* state = static_cast<PageState*>(data);
  auto* frame = reinterpret_cast<WebKitFrame*>(gone);
  state->watched.erase(frame);
  release_calls(state, [frame](const auto& entry) { return entry.second.frame() == frame; });
}

void watch_frame(PageState* state, WebKitFrame* frame) {
  if (state->watched.insert(frame).second) g_object_weak_ref(G_OBJECT(frame), frame_gone, state);
}

PageState* page_state(WebKitWebPage* page) {
  static const char* key = "launcher-page-state";
  auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), key));
  if (state) return state;
  state = new PageState;
  state->page = page;
  g_object_set_data_full(G_OBJECT(page), key, state, destroy_page_state);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), state);
  return state;
}

// A frame shows a new document: calls of the old one will never be answered there.
void forget_calls_of(WebKitWebPage* page, WebKitFrame* frame) {
  auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(page), "launcher-page-state"));
  if (!state) return;
  release_calls(state, [frame](const auto& entry) { return entry.second.frame() == frame; });
}

// The page and frame a definition of api_call belongs to: the private data of the function.
struct CallSite {
  CallSite(WebKitWebPage* p, WebKitFrame* f, std::string o) : page(p), origin(std::move(o)) {
    g_weak_ref_init(&frame, f);
  }
  ~CallSite() { g_weak_ref_clear(&frame); }
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

  WebKitWebPage* page;  // not owned: the function lives in one of its frames
  GWeakRef frame;       // a frame that went away answers nothing more
  std::string origin;
};

JSValueRef api_call(JSContextRef context, JSObjectRef function, JSObjectRef, size_t argc,
                    const JSValueRef argv[], JSValueRef* exception) {
  auto* site = static_cast<CallSite*>(JSObjectGetPrivate(function));
  if (!site) return JSValueMakeUndefined(context);
  // A frame that went away still holds its api_call: its calls go nowhere.
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&site->frame));
  if (!frame) return JSValueMakeUndefined(context);
  std::unique_ptr<WebKitFrame, decltype(&g_object_unref)> frame_ref(frame, g_object_unref);
  std::vector<bridge::RawScriptValue> values;
  values.reserve(argc);
  for (size_t i = 0; i < argc; ++i) values.emplace_back(context, argv[i]);
  std::vector<const bridge::ScriptValue*> pointers;
  pointers.reserve(values.size());
  for (const auto& v : values) pointers.push_back(&v);

  bridge::ApiMessage message;
  std::string text;
  if (!bridge::pack_api_call(bridge::kApiNativeName, pointers, state->signatures, message, text)) {
    JSStringRef js_text = JSStringCreateWithUTF8CString(text.c_str());
    JSValueRef argument = JSValueMakeString(context, js_text);
    JSStringRelease(js_text);
    *exception = JSObjectMakeError(context, 1, &argument, nullptr);
    return JSValueMakeUndefined(context);
  }
  PageState* page = page_state(site->page);
  guint64 number = 0;
  if (message.call_id >= 0) {
    number = page->next_number++;
    watch_frame(page, frame);
    page->pending.emplace(number, PendingCall(frame, JSContextGetGlobalContext(context)));
  }
  const std::string body = bridge::encode_message(message);
  const char* uri = webkit_frame_get_uri(frame);
  browser::append_call(page->batch,
                       {webkit_frame_get_id(frame), webkit_frame_is_main_frame(frame) != FALSE,
                        site->origin, uri ? uri : "", body, number});
  ++page->queued;
  if (!page->flush_source)
    page->flush_source = g_idle_add_full(G_PRIORITY_HIGH, flush_calls, page, nullptr);
  return JSValueMakeUndefined(context);
}

void finalize_call_site(JSObjectRef function) {
  delete static_cast<CallSite*>(JSObjectGetPrivate(function));
}

JSClassRef api_call_class() {
  static JSClassRef cls = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "Function";
    definition.callAsFunction = api_call;
    definition.finalize = finalize_call_site;
    return JSClassCreate(&definition);
  }();
  return cls;
}

// window.open for every frame: a call without a window name (or "_blank") becomes an "open"
// message with the absolute URL and whether the frame has the user's activation right now (a
// click or a key press); named windows stay with the engine. The UI process decides by the
// frame's origin, which the message carries from here. What the wrapper reads is taken before
// any script of the page runs.
constexpr const char* kOpenWrapper = R"((function(send) {
  var open = window.open;
  var apply = Reflect.apply;
  var activation = navigator.userActivation;
  var active = null;
  if (activation) {
    var d = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(activation), 'isActive');
    if (d) active = d.get;
  }
  window.open = function(url, name) {
    if (name === undefined || name === null || name === '' || String(name).toLowerCase() === '_blank') {
      if (url !== undefined && url !== null && String(url) !== '')
        send(new URL(String(url), document.baseURI).href,
             active ? apply(active, activation, []) === true : false);
      return null;
    }
    return apply(open, window, arguments);
  };
}))";

struct OpenSite {
  WebKitWebPage* page;
  std::string origin;  // the frame's origin, "null" when opaque
};

void send_open(const char* url, gboolean active, gpointer data) {
  auto* site = static_cast<OpenSite*>(data);
  if (!url) return;
  webkit_web_page_send_message_to_view(
      site->page,
      webkit_user_message_new("open", g_variant_new("(ssb)", url, site->origin.c_str(), active)),
      nullptr, nullptr, nullptr);
}

void install_open_wrapper(JSCContext* context, WebKitWebPage* page, const std::string& origin) {
  JSCValue* wrapper = jsc_context_evaluate(context, kOpenWrapper, -1);
  if (!wrapper || !jsc_value_is_function(wrapper)) {
    if (wrapper) g_object_unref(wrapper);
    jsc_context_clear_exception(context);
    return;
  }
  JSCValue* send = jsc_value_new_function(
      context, nullptr, G_CALLBACK(send_open), new OpenSite{page, origin},
      [](gpointer p) { delete static_cast<OpenSite*>(p); }, G_TYPE_NONE, 2, G_TYPE_STRING,
      G_TYPE_BOOLEAN);
  JSCValue* done = jsc_value_function_call(wrapper, JSC_TYPE_VALUE, send, G_TYPE_NONE);
  if (done) g_object_unref(done);
  jsc_context_clear_exception(context);
  g_object_unref(send);
  g_object_unref(wrapper);
}

// True when the document's own origin is opaque (a sandboxed frame, a data: document, a
// document served with a sandboxing policy), whatever its URL says. Read before any script of
// the page has run.
bool opaque_origin(JSCContext* context) {
  JSCValue* value = jsc_context_evaluate(context, "self.origin", -1);
  bool opaque = true;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    opaque = g_strcmp0(text, "null") == 0;
    g_free(text);
  }
  if (value) g_object_unref(value);
  jsc_context_clear_exception(context);
  return opaque;
}

// Defines api_call on the frame's window: read only, permanent, and a function as the page
// knows functions (Function.prototype: apply, call, bind, instanceof Function).
void define_api_call(JSGlobalContextRef raw, CallSite* site) {
  JSObjectRef function = JSObjectMake(raw, api_call_class(), site);
  JSObjectRef global = JSContextGetGlobalObject(raw);
  JSStringRef function_name = JSStringCreateWithUTF8CString("Function");
  JSStringRef prototype_name = JSStringCreateWithUTF8CString("prototype");
  JSValueRef constructor = JSObjectGetProperty(raw, global, function_name, nullptr);
  if (constructor && JSValueIsObject(raw, constructor)) {
    JSValueRef prototype = JSObjectGetProperty(raw, JSValueToObject(raw, constructor, nullptr),
                                               prototype_name, nullptr);
    if (prototype && JSValueIsObject(raw, prototype))
      JSObjectSetPrototype(raw, function, prototype);
  }
  JSStringRelease(prototype_name);
  JSStringRelease(function_name);
  JSStringRef name = JSStringCreateWithUTF8CString("api_call");
  JSObjectSetProperty(raw, global, name, function,
                      kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete, nullptr);
  JSStringRelease(name);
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

  const char* uri = webkit_frame_get_uri(frame);
  std::string origin = browser::origin_of(uri ? uri : "");
  // file: documents always serialize their origin as "null"; their folder decides alone.
  if (origin.rfind("file://", 0) != 0 && opaque_origin(context)) origin = "null";
  install_open_wrapper(context, page, origin);
  if (state->origins.allows(origin)) {
    define_api_call(document_context(frame, world), new CallSite(page, frame, std::move(origin)));
    JSCValue* result = jsc_context_evaluate(context, state->prelude.data(),
                                            static_cast<gssize>(state->prelude.size()));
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

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                               GVariant* data) {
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
