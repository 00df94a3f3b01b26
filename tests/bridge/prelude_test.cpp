// The generated prelude: stubs byte for byte, the revision line, module blocks, order.
#include "bridge/api.hpp"

#include "api/test_api.hpp"

#include <gtest/gtest.h>

using namespace bridge;

namespace {

class StubModule : public api_base<StubModule> {
 public:
  static constexpr std::string_view kPreludeText = "\nlauncher.wnd.on_x = function(){};\n";
  static const FunctionTable& functions() {
    static const FunctionTable table = {
        fn("file.download_to", "URL, fileName", "Download URL to file", CallKind::sync,
           &StubModule::download),
        fn("os_id", "", "Returns promise of a string which is unique to OS", CallKind::sync,
           &StubModule::os_id),
        fn("restart", "", "Restarts launcher", CallKind::noresult, &StubModule::restart),
        fn("file.write", "fileName, data", "Write text to file", CallKind::async,
           &StubModule::download),
    };
    return table;
  }
  void download(const std::string&, const std::string&) {}
  std::string os_id() const { return "x"; }
  void restart() {}
};

// Renders the stub of the named entry. An absent name returns "missing", which fails any
// comparison.
std::string stub_of(const std::string& name) {
  for (const auto& e : StubModule::functions())
    if (e.name == name) {
      std::string out;
      write_stub(out, e);
      return out;
    }
  return "missing";
}

// Sync stubs wrap the call in a Promise whose resolvers _begin_call registers in exchange for an
// id. Noresult stubs send -1 and return an already-resolved promise. The help text appears both as
// a comment line and as .help.
TEST(Prelude, StubsByteForByte) {
  EXPECT_EQ(stub_of("file.download_to"),
            "\nlauncher.file.download_to=function(URL, fileName) {\n"
            "\t// Download URL to file\n"
            "\treturn new Promise(function(fulfill, reject){\n"
            "\t\tvar call_id = launcher._begin_call(fulfill, reject);\n"
            "\t\tapi_call('file.download_to', call_id, URL, fileName);\n"
            "\t}); \n"
            "};\n"
            "launcher.file.download_to.help='Download URL to file';\n"
            "launcher.file.download_to.proto='launcher.file.download_to(URL, fileName)';\n");
  EXPECT_EQ(stub_of("os_id"),
            "\nlauncher.os_id=function() {\n"
            "\t// Returns promise of a string which is unique to OS\n"
            "\treturn new Promise(function(fulfill, reject){\n"
            "\t\tvar call_id = launcher._begin_call(fulfill, reject);\n"
            "\t\tapi_call('os_id', call_id);\n"
            "\t}); \n"
            "};\n"
            "launcher.os_id.help='Returns promise of a string which is unique to OS';\n"
            "launcher.os_id.proto='launcher.os_id()';\n");
  EXPECT_EQ(stub_of("restart"),
            "\nlauncher.restart=function() {\n"
            "\t// Restarts launcher\n"
            "\tvar call_id = -1;\n"
            "\tapi_call('restart', call_id);\n"
            "\treturn Promise.resolve();\n"
            "};\n"
            "launcher.restart.help='Restarts launcher';\n"
            "launcher.restart.proto='launcher.restart()';\n");
}

// front() is the first entry of the test module's table. An empty help text still produces a "// "
// line and an empty .help.
TEST(Prelude, TestModuleNoresultStubWithArgument) {
  std::string out;
  write_stub(out, TestAPI_Impl::functions().front());
  EXPECT_EQ(out,
            "\nlauncher.test.alert_noresult=function(str) {\n"
            "\t// \n"
            "\tvar call_id = -1;\n"
            "\tapi_call('test.alert_noresult', call_id, str);\n"
            "\treturn Promise.resolve();\n"
            "};\n"
            "launcher.test.alert_noresult.help='';\n"
            "launcher.test.alert_noresult.proto='launcher.test.alert_noresult(str)';\n");
}

TEST(Prelude, WholeTextInOrder) {
  const std::vector<ModuleSpec> modules = {module_spec<StubModule>("StubModule"),
                                           TestAPI_Impl::spec()};
  const std::string p = build_prelude(modules);
  ASSERT_FALSE(p.empty());
  // The prelude begins with a newline and ends with the last stub followed by the "})();" that
  // closes its wrapper.
  EXPECT_EQ(p.front(), '\n');
  EXPECT_TRUE(p.ends_with("launcher.test.bug1.proto='launcher.test.bug1()';\n})();"));

  // The exact revision line that precedes all module text.
  const std::string revision = "\n    launcher.revision = 'GITDIR-N';\n\n";
  const auto rev = p.find(revision);
  ASSERT_NE(rev, std::string::npos);
  // The module block comes right after the revision line, then the module's stubs, in order.
  EXPECT_EQ(p.substr(rev + revision.size(), StubModule::kPreludeText.size()),
            StubModule::kPreludeText);
  // Stubs must appear in table order, StubModule first and then the test module, each after the
  // previous one and after the revision line.
  std::size_t last = rev;
  for (const char* name :
       {"launcher.file.download_to=", "launcher.os_id=", "launcher.restart=",
        "launcher.file.write=", "launcher.test.alert_noresult=", "launcher.test.echo_sync=",
        "launcher.test.echo_async=", "launcher.test.error_noresult=", "launcher.test.error_sync=",
        "launcher.test.error_async=", "launcher.test.bug1="}) {
    const auto at = p.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  // The namespace objects, in their order, before everything else.
  last = 0;
  for (const char* ns : {"launcher.wnd = {};", "launcher.file = {};", "launcher.torrent = {};",
                         "launcher.patch = {};", "launcher.test = {};", "launcher.steam = {};",
                         "launcher.cli = {};", "launcher.ini = {};"}) {
    const auto at = p.find(ns);
    ASSERT_NE(at, std::string::npos) << ns;
    EXPECT_GT(at, last) << ns;
    last = at;
  }
  EXPECT_LT(last, rev);
}

// One signature per function in module order, 4 + 7 = 11, so index 4 is the test module's first
// entry. Argument types follow the members' parameters, as in download's two strings.
TEST(Prelude, SignaturesFollowTheTables) {
  const std::vector<ModuleSpec> modules = {module_spec<StubModule>("StubModule"),
                                           TestAPI_Impl::spec()};
  const SignatureTable table = build_signatures(modules);
  ASSERT_EQ(table.size(), 11u);
  EXPECT_EQ(table[0],
            (Signature{"file.download_to", CallKind::sync, {ArgType::string, ArgType::string}}));
  EXPECT_EQ(table[1], (Signature{"os_id", CallKind::sync, {}}));
  EXPECT_EQ(table[2], (Signature{"restart", CallKind::noresult, {}}));
  EXPECT_EQ(table[4], (Signature{"test.alert_noresult", CallKind::noresult, {ArgType::string}}));
  EXPECT_EQ(table[10], (Signature{"test.bug1", CallKind::noresult, {}}));
}

}  // namespace
