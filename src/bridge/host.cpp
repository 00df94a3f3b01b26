/*
 * Runs the host's lifecycle on the UI thread. start creates the background thread, sets the
 * working directory, then builds and attaches the modules. on_api_message offers each call to the
 * modules in registry order until one claims it. stop tears everything down, and the started_ and
 * stopped_ flags make start and stop one-shot.
 */
#include "bridge/host.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

namespace bridge {

std::filesystem::path default_game_root() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // Two parent steps: for an executable at /g/bin/app the root is /g.
  return exe.parent_path().parent_path();
}

BrowserAPI_Impl::BrowserAPI_Impl(std::vector<ModuleSpec> modules, std::filesystem::path game_root)
    : specs_(std::move(modules)), game_root_(std::move(game_root)) {
  prelude_ = build_prelude(specs_);
  signatures_ = build_signatures(specs_);
}

BrowserAPI_Impl::~BrowserAPI_Impl() {
  if (!stopped_) stop();
}

void BrowserAPI_Impl::start(BrowserRef browser) {
  if (started_) return;
  started_ = true;
  browser_ = std::move(browser);
  // Created before the modules so that attach can hand every module the same thread pointer.
  bg_thread_ = std::make_shared<BgThreadImpl>("bg_thread");
  if (game_root_.empty()) game_root_ = default_game_root();
  if (!game_root_.empty()) {
    std::error_code ec;
    std::filesystem::current_path(game_root_, ec);  // failure ignored
  }
  ModuleContext context{game_root_};
  modules_.clear();
  modules_.reserve(specs_.size());
  for (const ModuleSpec& spec : specs_)
    if (spec.create)
      if (ModuleRef m = spec.create(context)) modules_.push_back(std::move(m));
  for (const ModuleRef& m : modules_) m->attach(browser_, bg_thread_.get());
}

void BrowserAPI_Impl::on_api_message(const BrowserRef& sender, const ApiMessage& message,
                                     CallFrameRef frame) {
  // Compares by identity: a message from any other browser object, or one arriving after stop,
  // gets no answer at all.
  if (!browser_ || sender.get() != browser_.get() || stopped_) return;
  ApiCall call{message,
               std::make_shared<CompletionCallback>(message.call_id, browser_, std::move(frame))};
  // A handler may stop the host while it runs: keep the modules alive for this call.
  const std::vector<ModuleRef> modules = modules_;
  for (const ModuleRef& m : modules)
    if (m->handle_call(call)) return;
  call.completion->document().run_script("alert('unknown function')");
}

void BrowserAPI_Impl::stop() {
  if (stopped_) return;
  // Modules shut down before the thread stops, and the thread's stop lets queued tasks finish;
  // those tasks therefore still run while modules_ holds the modules.
  for (const ModuleRef& m : modules_) m->shutdown();
  if (bg_thread_) {
    bg_thread_->stop();
    bg_thread_.reset();
  }
  modules_.clear();
  for (auto& hook : stop_hooks_) hook();
  stop_hooks_.clear();
  browser_.reset();
  stopped_ = true;
}

void BrowserAPI_Impl::add_stop_hook(std::function<void()> hook) {
  stop_hooks_.push_back(std::move(hook));
}

}  // namespace bridge
