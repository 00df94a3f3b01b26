// The module's page-side text in JavaScriptCore: the default alert callback and the deprecated
// launcher.torrent.add driver, with api_call recording the calls and the test answering them.
#include "torrent/torrents_api.hpp"

#include "testing/js_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each test gets a fresh JavaScript context in which SetUp defines the page stubs and then runs
// the module's prelude over them, so the prelude is evaluated only after `window`, `console`,
// `setInterval` and `api_call` exist.
class TorrentPrelude : public ::testing::Test, public testing_support::JsContext {
 protected:
  void SetUp() override {
    // The stubs let the test drive time and replies: `setInterval` only stores its callback in
    // `timers` and `tick()` runs all of them once. `api_call` records the name, id and remaining
    // arguments. `answer(name, …)` finds the most recent call of that name and hands its id to
    // `launcher._end_call`. `on_torrentProgress` collects each reported progress.
    eval(
        "var window = this, errors = [], calls = [], timers = {}, next_timer = 1, progress = [];"
        "var console = { error: function(m) { errors.push(String(m)); } };"
        "function setInterval(f, ms) { var id = next_timer++; timers[id] = f; return id; }"
        "function clearInterval(id) { delete timers[id]; }"
        "function tick() { for (var k in timers) timers[k](); }"
        "function api_call(name, id) {"
        "  calls.push({name: name, id: id, args: Array.prototype.slice.call(arguments, 2)}); }"
        "function call_names() { return calls.map(function(c) {"
        "  return c.name + '(' + c.args.join(',') + ')'; }).join(' '); }"
        "function answer(name, result, error) {"
        "  for (var i = calls.length - 1; i >= 0; --i) if (calls[i].name == name) {"
        "    launcher._end_call(calls[i].id, result, error); return; } }"
        "window.on_torrentProgress = function(s) { progress.push(s.progress); };"
        "var outcome = 'pending';");
    const bridge::ModuleSpec specs[] = {TorrentsAPI_Impl::spec(&torrent::create_client)};
    // The prelude script must finish with the completion value undefined; any other text returned
    // by eval stops the test here.
    ASSERT_EQ(eval(bridge::build_prelude(specs)), "undefined");
  }

  // `what` is pasted into a single-quoted JavaScript literal without escaping, so callers pass
  // text without quotes or backslashes; `outcome` becomes 'fulfilled' or 'rejected: ' plus the
  // error message.
  void start_add(const std::string& what) {
    eval("launcher.torrent.add('" + what +
         "').then(function() { outcome = 'fulfilled'; },"
         " function(e) { outcome = 'rejected: ' + e.message; });");
  }
};

TEST_F(TorrentPrelude, DefaultAlertCallbackReportsOnlyErrors) {
  eval(
      "launcher.torrent.on_alert(1, 'file_error_alert', 'disk says no', {});"
      "launcher.torrent.on_alert(0x40, 'torrent_finished_alert', 'done', {});"
      "launcher.torrent.on_alert(0x11, 'tracker_error_alert', 'tracker down', {'msg':'x',});");
  // Categories 1 and 0x11 both carry the 0x1 bit and their messages reach console.error; 0x40
  // lacks it and logs nothing.
  EXPECT_EQ(eval("errors.join('|')"), "disk says no|tracker down");
  EXPECT_EQ(eval("launcher.torrent.on_alert.proto"),
            "launcher.torrent.on_alert(category, type, message, data)");
  EXPECT_EQ(eval("launcher.torrent.add.proto"), "launcher.torrent.add(urlOrFile)");
}

TEST_F(TorrentPrelude, AddRejectsWithTheFirstErrorAndStopsTheSession) {
  start_add("game.torrent");
  // Both calls are issued before either is answered; an empty trailing argument shows as the
  // trailing comma in `add_file(game.torrent,)`.
  EXPECT_EQ(eval("call_names()"), "torrent.session_start(3,1) torrent.add_file(game.torrent,)");
  eval(
      "answer('torrent.session_start', undefined, 'torrents are disabled');"
      "answer('torrent.add_file', undefined, ':system:21');");
  // Both calls fail, and the rejection carries session_start's message rather than add_file's,
  // because it is the first error.
  EXPECT_EQ(eval("outcome"), "rejected: torrents are disabled");
  EXPECT_EQ(eval("calls[calls.length - 1].name"), "torrent.session_stop");
  // No poll timer is left behind after the rejection.
  EXPECT_EQ(eval("Object.keys(timers).length"), "0");
}

TEST_F(TorrentPrelude, AddPollsUntilFinished) {
  start_add("http://127.0.0.1/game.torrent");
  EXPECT_EQ(eval("call_names()"),
            "torrent.session_start(3,1) torrent.add_url(http://127.0.0.1/game.torrent,)");
  eval("answer('torrent.session_start'); answer('torrent.add_url');");
  // One tick fires the poll, which issues get_status; a downloading status at 0.5 reports progress
  // but leaves the promise pending.
  eval("tick(); answer('torrent.get_status', {state: 'downloading', progress: 0.5});");
  EXPECT_EQ(eval("outcome"), "pending");
  // A status with finished true settles the promise, reports progress 1, clears the timer and ends
  // with session_stop.
  eval("tick(); answer('torrent.get_status', {finished: true, progress: 1});");
  EXPECT_EQ(eval("outcome"), "fulfilled");
  EXPECT_EQ(eval("progress.join(',')"), "0.5,1");
  EXPECT_EQ(eval("calls[calls.length - 1].name"), "torrent.session_stop");
  EXPECT_EQ(eval("Object.keys(timers).length"), "0");
}

TEST_F(TorrentPrelude, AddRejectsWithTheStatusErrorText) {
  start_add("game.torrent");
  eval("answer('torrent.session_start'); answer('torrent.add_file');");
  // A status with error set rejects with its error_text as the message.
  eval(
      "tick(); answer('torrent.get_status', {paused: true, error: true, error_text: 'No space "
      "left'});");
  EXPECT_EQ(eval("outcome"), "rejected: No space left");
  EXPECT_EQ(eval("calls[calls.length - 1].name"), "torrent.session_stop");
}

}  // namespace
