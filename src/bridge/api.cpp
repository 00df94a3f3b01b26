/*
 * Builds the page prelude and the render-side signature table from the modules' function tables,
 * and dispatches page calls by entry kind. build_prelude writes the fixed head (the launcher
 * object, namespaces, the call table and _begin_call/_end_call), the revision line, then each
 * module's text block and stubs, and closes the enclosing function. A stub for sync or async takes
 * an id from _begin_call and returns a promise that _end_call settles later; a noresult stub
 * passes id -1 and resolves at once. dispatch runs the first entry whose name matches, either on
 * the UI thread or posted to the background thread.
 */
#include "bridge/api.hpp"

#include "bridge/flags.hpp"

#include <utility>

namespace bridge {

namespace {

// The head of the prelude: the `launcher` object, its namespaces and the call table. api_call
// itself is defined on the global object by the web extension before the prelude runs.
constexpr std::string_view kPreludeHead = R"JS(
var launcher;
if (!launcher)
    launcher = {};
(function() {
    launcher.wnd = {};
    launcher.file = {};
    launcher.torrent = {};
    launcher.patch = {};
    launcher.test = {};
    launcher.steam = {};
    launcher.cli = {};
    launcher.ini = {};
    // native function api_call(name, call_id, ...);
    launcher._call_id = 0;
    launcher._pending_calls = {};
    launcher._begin_call = function(fulfill, reject) {
        var id = launcher._call_id++;
        launcher._pending_calls[id] = {f: fulfill, r: reject};
        return id;
    };
    launcher._end_call = function(id, result, errorStr) {
        var call = launcher._pending_calls[id];
        delete launcher._pending_calls[id];
        if (call) {
            if (errorStr)
                call.r(new Error(errorStr));
            else
                call.f(result);
        } else {
            console.error('launcher._end_call with unknown id', id);
        }
    };
)JS";

// This closes the function expression opened in kPreludeHead, so every stub and module text block
// runs inside it.
constexpr std::string_view kPreludeClose = "})();";

void run_writer(ComponentAPI& module, const FunctionEntry& entry, const ApiArgs& args,
                CompletionCallback& completion) {
  // On failure, write has already replaced any partial output with the error text, and that text
  // goes to fail.
  std::string out;
  if (entry.write(module, args, out))
    completion.complete(out);
  else
    completion.fail(out);
}

}  // namespace

bool FunctionEntry::write(ComponentAPI& module, const ApiArgs& args,
                          std::string& out) const noexcept {
  // The start size is kept so that a handler which appended part of its result before throwing
  // leaves nothing behind. If building the error text itself throws, a fixed quoted string is
  // used, so out still holds a string literal.
  const std::size_t start = out.size();
  try {
    invoke(module, args, out);
    return true;
  } catch (...) {
    out.resize(start);
    try {
      out += current_exception_text();
    } catch (...) {
      out += "\"UNKNOWN_ERROR\"";
    }
    return false;
  }
}

bool dispatch(ComponentAPI& module, const FunctionTable& table, ApiCall& call, BgThread* bg) {
  for (const FunctionEntry& entry : table) {
    if (entry.name != call.message.name) continue;
    switch (entry.kind) {
      case CallKind::sync:
        if (call.completion) run_writer(module, entry, call.message.args, *call.completion);
        break;
      case CallKind::async:
        if (is_shutting_down() || !bg) break;  // dropped: the promise stays pending
        // The task holds the module through shared_from_this, and takes the arguments and
        // completion by value. The entry is held by pointer, which stays valid only because
        // functions() tables have static storage.
        bg->post([self = module.shared_from_this(), entry = &entry, args = call.message.args,
                  completion = call.completion] {
          if (completion) run_writer(*self, *entry, args, *completion);
        });
        break;
      case CallKind::noresult: {
        // The result text is thrown away. On failure the script becomes "var $err = <error text>;
        // console.error($err);". Nothing runs when the call has no completion.
        std::string out = "var $err = ";
        if (!entry.write(module, call.message.args, out)) {
          out += "; console.error($err);";
          if (call.completion) call.completion->document().run_script(out);
        }
        break;
      }
    }
    // true is returned once the name matches, even when an async call was dropped or there was no
    // completion.
    return true;
  }
  return false;
}

void write_stub(std::string& out, const FunctionEntry& e) {
  const std::string& n = e.name;
  const std::string& a = e.arg_names;
  // The name, argument names and help are pasted into the script unescaped. The help also goes
  // inside a single-quoted string below, so it must not contain quotes, backslashes or line
  // breaks.
  out += "\nlauncher." + n + "=function(" + a + ") {\n";
  out += "\t// " + e.help + "\n";
  std::string call_line = "\tapi_call('" + n + "', call_id";
  if (!a.empty()) call_line += ", " + a;
  call_line += ");\n";
  if (e.kind == CallKind::noresult) {
    out += "\tvar call_id = -1;\n";
    out += call_line;
    out += "\treturn Promise.resolve();\n";
  } else {
    out += "\treturn new Promise(function(fulfill, reject){\n";
    out += "\t\tvar call_id = launcher._begin_call(fulfill, reject);\n";
    out += "\t" + call_line;
    out += "\t}); \n";
  }
  out += "};\n";
  out += "launcher." + n + ".help='" + e.help + "';\n";
  out += "launcher." + n + ".proto='launcher." + n + "(" + a + ")';\n";
}

void write_stubs(std::string& out, const ModuleSpec& module) {
  // The module's text block comes first, so any namespace it creates exists before its stubs
  // assign to it.
  out += module.prelude_text;
  if (module.functions)
    for (const FunctionEntry& e : *module.functions) write_stub(out, e);
}

std::string build_prelude(std::span<const ModuleSpec> modules, std::string_view revision) {
  std::string out(kPreludeHead);
  out += "    launcher.revision = '";
  out += revision;
  out += "';\n\n";
  for (const ModuleSpec& m : modules) write_stubs(out, m);
  out += kPreludeClose;
  return out;
}

SignatureTable build_signatures(std::span<const ModuleSpec> modules) {
  SignatureTable table;
  for (const ModuleSpec& m : modules)
    if (m.functions)
      for (const FunctionEntry& e : *m.functions) table.push_back(e.signature());
  return table;
}

}  // namespace bridge
