// Page modules: one table of function entries per module, from which the prelude stubs, the
// render-side signature table and the UI-side dispatch are all generated.
//
// A module:
//
//   class TestAPI_Impl : public bridge::api_base<TestAPI_Impl> {
//    public:
//     explicit TestAPI_Impl(const bridge::ModuleContext&);       // or a default constructor
//     static const bridge::FunctionTable& functions();           // its entries, in order
//     static constexpr std::string_view kPreludeText = "...";    // optional fixed text block
//     std::string echo_sync(const std::string& str);             // a handler
//   };
//
//   const bridge::FunctionTable& TestAPI_Impl::functions() {
//     static const bridge::FunctionTable table = {
//       bridge::fn("test.echo_sync", "str", "", bridge::CallKind::sync, &TestAPI_Impl::echo_sync),
//       ...
//     };
//     return table;
//   }
//
// functions() must return a table of static storage (queued `async` tasks point into it).
// fn() takes the JS name ("file.download_to": a dot selects a namespace object of the prelude
// head: wnd, file, torrent, patch, test, steam, cli, ini; any other namespace must be created by
// the module's kPreludeText), the argument-names text ("URL, fileName", "" for none; pasted into
// the stub), the help text (no single quote, backslash or line break), the call kind and the
// handler. Argument types and the result type come from the handler's signature:
//   arguments: std::string (UTF-8) or std::u16string, int, double, bool,
//              std::vector<std::string>; by value or const reference
//   result:    see bridge/script_text.hpp (void, bool, integers, strings, vectors, maps,
//              ScriptText)
// A handler fails by throwing: common::throw_error(code, "step.name") throws
// boost::system::system_error, which the page sees as 'step.name:system:2' (category from
// common::system_category() or common::net_category()); any other std::exception gives its
// what-text; anything else "UNKNOWN_ERROR".
//
// Threads: `sync` and `noresult` handlers run on the UI thread during dispatch, `async` handlers
// on "bg_thread" one at a time in posting order (the task keeps the module alive). A `sync`
// handler that answers later calls take_completion() and completes that callback itself.
#pragma once

#include "bridge/api_detail.hpp"
#include "bridge/bg_thread.hpp"
#include "bridge/browser.hpp"
#include "bridge/completion.hpp"
#include "bridge/message.hpp"
#include "bridge/script_text.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace bridge {

class ComponentAPI;

// One call while it is dispatched (UI thread).
struct ApiCall {
  const ApiMessage& message;  // name, call id, arguments
  CompletionRef completion;   // answers the call; may be taken over
  const std::string& name() const { return message.name; }
};

// One page-callable function.
struct FunctionEntry {
  std::string name;
  std::string arg_names;
  std::string help;
  CallKind kind = CallKind::sync;
  std::vector<ArgType> args;
  ResultType result = ResultType::none;  // the result's kind (bridge/api_detail.hpp)
  // Runs the handler; throws what the handler throws; appends the result text on return.
  std::function<void(ComponentAPI& module, const ApiArgs& args, std::string& out)> invoke;

  // Runs invoke and turns a thrown error into its error text (see top of file).
  bool write(ComponentAPI& module, const ApiArgs& args, std::string& out) const noexcept;
  Signature signature() const { return {name, kind, args}; }
};
using FunctionTable = std::vector<FunctionEntry>;

namespace detail {
// The entry for handler, a member function of M taking A... and returning R (const or not).
template <class M, class R, class... A, class H>
FunctionEntry entry(std::string name, std::string arg_names, std::string help, CallKind kind,
                    H handler) {
  return {std::move(name),
          std::move(arg_names),
          std::move(help),
          kind,
          {ArgTraits<std::decay_t<A>>::kType...},
          result_type<std::decay_t<R>>(),
          invoker<M, R, A...>(handler)};
}
}  // namespace detail

// Builds the entry for handler (a member function of module class M, const or not): argument
// and result types come from its signature (see bridge/api_detail.hpp).
template <class M, class R, class... A>
FunctionEntry fn(std::string name, std::string arg_names, std::string help, CallKind kind,
                 R (M::*handler)(A...)) {
  return detail::entry<M, R, A...>(std::move(name), std::move(arg_names), std::move(help), kind,
                                   handler);
}
template <class M, class R, class... A>
FunctionEntry fn(std::string name, std::string arg_names, std::string help, CallKind kind,
                 R (M::*handler)(A...) const) {
  return detail::entry<M, R, A...>(std::move(name), std::move(arg_names), std::move(help), kind,
                                   handler);
}

// ---- modules ---------------------------------------------------------------------------------

// What a module is given when the host builds the registry.
struct ModuleContext {
  std::filesystem::path game_root;  // the parent of the executable's folder; also the cwd
};

// A page module, held by the host's registry and by the tasks it has queued.
class ComponentAPI : public std::enable_shared_from_this<ComponentAPI> {
 public:
  virtual ~ComponentAPI() = default;
  // Dispatches call when this module owns its name and returns true; false otherwise. UI thread.
  virtual bool handle_call(ApiCall& call) = 0;
  // Gives the module the browser and the background thread (owned by the host). UI thread.
  virtual void attach(BrowserRef browser, BgThread* bg) = 0;
  // Called once when the bridge stops, on the UI thread, after shutting_down is set.
  virtual void shutdown() {}
};
using ModuleRef = std::shared_ptr<ComponentAPI>;

// Dispatches call over table (the generic part of api_base::handle_call): the first entry with
// the call's name runs by its kind (`async` is posted to bg, or dropped once shutting_down is
// set). Returns false when no entry has the name.
bool dispatch(ComponentAPI& module, const FunctionTable& table, ApiCall& call, BgThread* bg);

// The generated part of a module: dispatch over M::functions() and attach.
template <class M, class Base = ComponentAPI>
class api_base : public Base {
 public:
  bool handle_call(ApiCall& call) override {
    current_call_ = &call;
    struct Reset {
      ApiCall*& p;
      ~Reset() { p = nullptr; }
    } reset{current_call_};
    return dispatch(*this, M::functions(), call, bg_thread_);
  }
  void attach(BrowserRef browser, BgThread* bg) override {
    browser_ = std::move(browser);
    bg_thread_ = bg;
  }

 protected:
  // The call being dispatched; null outside handle_call (and in `async` handlers).
  ApiCall* current_call() const { return current_call_; }
  // Takes over the current call's completion (see bridge/completion.hpp). Only in a `sync`
  // handler during dispatch; elsewhere returns null.
  CompletionRef take_completion() {
    if (!current_call_ || !current_call_->completion) return nullptr;
    return std::make_shared<CompletionCallback>(std::move(*current_call_->completion));
  }
  const BrowserRef& page() const { return browser_; }
  BgThread* bg_thread() const { return bg_thread_; }
  // Runs script in the main frame now (UI thread only).
  void run_script(const std::string& script) const { bridge::run_script(browser_.get(), script); }
  // Runs script in the main frame from any thread, unless shutting_down (posted to the UI thread).
  void post_script(std::string script) const { bridge::post_script(browser_, std::move(script)); }

 private:
  ApiCall* current_call_ = nullptr;
  BrowserRef browser_;
  BgThread* bg_thread_ = nullptr;
};

// How the host learns of one module: its static description and how to build it.
struct ModuleSpec {
  std::string name;          // class name, for diagnostics
  std::string prelude_text;  // fixed text block written before its stubs
  const FunctionTable* functions = nullptr;
  std::function<ModuleRef(const ModuleContext&)> create;
};

// The ModuleSpec of module class M; create defaults to make_shared<M>(context) or make_shared<M>().
template <class M>
ModuleSpec module_spec(std::string name,
                       std::function<ModuleRef(const ModuleContext&)> create = nullptr) {
  ModuleSpec spec;
  spec.name = std::move(name);
  if constexpr (requires { M::kPreludeText; }) spec.prelude_text = std::string(M::kPreludeText);
  spec.functions = &M::functions();
  if (create) {
    spec.create = std::move(create);
  } else {
    spec.create = [](const ModuleContext& context) -> ModuleRef {
      if constexpr (std::is_constructible_v<M, const ModuleContext&>)
        return std::make_shared<M>(context);
      else
        return std::make_shared<M>();
    };
  }
  return spec;
}

// ---- generated texts -------------------------------------------------------------------------

inline constexpr std::string_view kDefaultRevision = "GITDIR-N";

// The stub of one entry.
void write_stub(std::string& out, const FunctionEntry& entry);
// A module's fixed text block, then one stub per entry.
void write_stubs(std::string& out, const ModuleSpec& module);
// The whole prelude: head, revision line, every module's stubs in order, closing text.
std::string build_prelude(std::span<const ModuleSpec> modules,
                          std::string_view revision = kDefaultRevision);
// The render-side signature table, registry order.
SignatureTable build_signatures(std::span<const ModuleSpec> modules);

}  // namespace bridge
