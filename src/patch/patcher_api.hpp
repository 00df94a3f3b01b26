// `PatcherAPI_Impl`: the page module behind launcher.patch. Four `async` functions over the one
// patcher held at a time (open, close, process, name) and, in its prelude text, the page-side
// driver launcher.patch.apply (also launcher.applyPatch) that applies a whole patch item by
// item and reports each item to window.on_patchProgress.
//
// Every handler runs on "bg_thread", so the held patcher needs no lock. shutdown() (UI thread)
// only sets the stop flag the patcher reads: an item being written ends early, so the host's
// stop does not wait for a whole item.
#pragma once

#include "bridge/api.hpp"
#include "patch/patcher.hpp"
#include "trust/policy.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

class PatcherAPI_Impl : public bridge::api_base<PatcherAPI_Impl> {
 public:
  explicit PatcherAPI_Impl(const bridge::ModuleContext& context);

  static const bridge::FunctionTable& functions();
  static bridge::ModuleSpec spec() {
    return bridge::module_spec<PatcherAPI_Impl>("PatcherAPI_Impl");
  }

  // for_n and the driver; written before the module's stubs.
  static constexpr std::string_view kPreludeText = R"JS(
    // Calls body(0) .. body(n - 1) one after the other, each once the promise of the one
    // before has fulfilled; rejects with the first rejection and calls no further body.
    function for_n(n, body) {
        return new Promise(function(fulfill, reject) {
            var i = 0;
            function next() {
                if (i >= n) {
                    fulfill();
                    return;
                }
                var k = i++;
                body(k).then(next, reject);
            }
            next();
        });
    }
    launcher.patch.apply = function(fileName) {
        launcher.patch.close();
        return new Promise(function(fulfill, reject) {
            if (fileName == "") {
                fulfill();
                return;
            }
            if (!window.on_patchProgress)
                window.on_patchProgress = function(status) {};
            launcher.patch.open(fileName).then(function(n) {
                for_n(n, function(i) {
                    return new Promise(function(settled) {
                        launcher.patch.process(i).then(function() {
                            launcher.patch.name(i).then(function(name) {
                                window.on_patchProgress({file_name: name, progress: i / n});
                            }, function() {});
                            settled();
                        }, function(err) {
                            launcher.patch.name(i).then(function(name) {
                                window.on_patchProgress(
                                    {file_name: name, progress: i / n, error_text: err});
                            }, function() {});
                            settled();
                        });
                    });
                }).then(function() {
                    launcher.patch.close();
                    window.on_patchProgress({finished: true, progress: 1});
                    fulfill();
                });
            }, reject);
        });
    };
    launcher.patch.apply.proto = 'launcher.patch.apply(fileName)';
    launcher.patch.apply.help = 'Apply patch. Calls on_patchProgress(status)';
    launcher.applyPatch = launcher.patch.apply;
)JS";

  // patch.open: opens fileName (relative to the game root; it must stay inside it) and keeps
  // the patcher; returns the item count. Fails with "patch already opened" while one is held,
  // or with the archive's step ("zip.open:system:161" for a name outside the root), or, with
  // vendor keys configured, a signature refusal ("sign.missing:system:0", patch/patcher.hpp).
  int open(const std::string& file_name);
  // patch.close: drops the held patcher, if any. Never fails.
  void close();
  // patch.process: applies item index; "patch not opened", "file index" or the item's step.
  void process(int index);
  // patch.name: the stored name of item index; "patch not opened" or "file index".
  std::string name(int index);

  void shutdown() override;

 private:
  patch::Patcher& current();

  std::filesystem::path game_root_;
  trust::Policy policy_;  // launcher.ini's [trust] keys (or the built-in ones), read once
  std::atomic<bool> stopping_{false};  // set once by shutdown(); outlives patcher_
  std::unique_ptr<patch::Patcher> patcher_;
};
