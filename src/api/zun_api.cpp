#include "api/zun_api.hpp"

#include "bridge/flags.hpp"
#include "bridge/ui_thread.hpp"
#include "common/game_paths.hpp"
#include "common/text.hpp"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using bridge::CallKind;

namespace {

// console.error(<args>) with the arguments already written as JavaScript.
std::string console_error(std::initializer_list<std::string> args) {
  std::string script = "console.error(";
  bool first = true;
  for (const std::string& a : args) {
    if (!first) script += ',';
    script += a;
    first = false;
  }
  return script + ")";
}

}  // namespace

struct ZunAPI_Impl::Shared {
  // The document of the latest zun call: the library's questions and reports go there only.
  // Set and read on the UI thread.
  bridge::PageDocument page;
  // How long a page question may take, in milliseconds; read when a question is asked.
  std::atomic<std::int64_t> callback_timeout_ms{10000};

  // Command worker: at most one at a time.
  std::mutex worker_mutex;
  std::condition_variable worker_done;
  bool worker_running = false;
  std::atomic<bool> initialized{false};

  // The pending page question.
  std::atomic<bool> callback_pending{false};
  std::atomic<std::int32_t> callback_id{0};
  std::atomic<bool> torn_down{false};
  std::mutex callback_mutex;  // guards the four below
  std::string callback_answer;
  std::promise<void> callback_promise;
  bool promise_set = true;
  std::string returned;  // what page_callback handed out last; valid until its next call

  void report(const std::string& script) {
    if (!bridge::is_shutting_down()) page.run_script(script);
  }
  void post(std::function<void(Shared&)> task, const std::shared_ptr<Shared>& self) {
    bridge::post_to_ui([self, task = std::move(task)] { task(*self); });
  }

  // UI thread. A timeout settles only the question it was armed for: when that question was
  // answered meanwhile (the library may already wait for its next one), it changes nothing.
  void on_callback_result(std::int32_t id, const std::string& answer, bool timed_out) {
    if (timed_out) {
      report(console_error({bridge::quoted("ZUN callback result timeout, #"), std::to_string(id)}));
      if (!callback_pending.load() || id != callback_id.load()) return;
    }
    if (!callback_pending.load()) {
      report(console_error(
          {bridge::quoted("ZUN callback result when no pending callback, #"), std::to_string(id)}));
      return;
    }
    if (id == callback_id.load()) {
      std::lock_guard lock(callback_mutex);
      if (!promise_set) {
        callback_answer = answer;
        promise_set = true;
        callback_promise.set_value();
      }
      return;
    }
    report(console_error({bridge::quoted("ZUN callback result with unexpected id, (current)"),
                          std::to_string(id), bridge::quoted("!= (expected)"),
                          std::to_string(callback_id.load())}));
  }

  // The library's thread.
  const char* on_page_callback(const std::shared_ptr<Shared>& self, const char* expression) {
    if (torn_down.load()) return "";
    if (callback_pending.exchange(true)) {
      post(
          [](Shared& s) {
            s.report(console_error({bridge::quoted("ZUN callback error: "),
                                    bridge::quoted("previous callback call didn't finish yet")}));
          },
          self);
      return "";
    }
    const std::int32_t id = ++callback_id;
    std::future<void> answered;
    {
      std::lock_guard lock(callback_mutex);
      callback_answer.clear();
      callback_promise = std::promise<void>();
      promise_set = false;
      answered = callback_promise.get_future();
    }
    post(
        [id, e = std::string(expression ? expression : "")](Shared& s) {
          if (!s.page || bridge::is_shutting_down()) return;
          const std::u16string text = common::utf8_to_utf16(e);
          s.page.run_script("launcher._zun_callback_result(" + std::to_string(id) + ",(" +
                            common::utf16_to_utf8(text) + ") || '')");
        },
        self);
    if (answered.wait_for(std::chrono::milliseconds(callback_timeout_ms.load())) !=
        std::future_status::ready) {
      post([id](Shared& s) { s.on_callback_result(id, "", true); }, self);
    }
    // After a timeout the task just posted completes the callback; a torn-down module (whose
    // UI thread no longer runs tasks) completes it with the empty answer.
    while (answered.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (torn_down.load()) {
        release();
        break;
      }
    }
    std::lock_guard lock(callback_mutex);
    returned = callback_answer;
    callback_pending.store(false);
    return returned.c_str();
  }

  // Completes a pending question with the empty answer (teardown).
  void release() {
    std::lock_guard lock(callback_mutex);
    if (!promise_set) {
      callback_answer.clear();
      promise_set = true;
      callback_promise.set_value();
    }
  }
};

namespace {

// The callback contexts handed to zun_init: shared owners of the modules' states, kept until
// the process ends because a library may call back at any time until then.
std::shared_ptr<ZunAPI_Impl::Shared>* keep_context(std::shared_ptr<ZunAPI_Impl::Shared> shared) {
  static std::mutex mutex;
  static std::vector<std::unique_ptr<std::shared_ptr<ZunAPI_Impl::Shared>>> contexts;
  std::lock_guard lock(mutex);
  contexts.push_back(std::make_unique<std::shared_ptr<ZunAPI_Impl::Shared>>(std::move(shared)));
  return contexts.back().get();
}

const char* page_callback(void* context, const char* expression) {
  const auto& shared = *static_cast<std::shared_ptr<ZunAPI_Impl::Shared>*>(context);
  return shared->on_page_callback(shared, expression);
}

}  // namespace

ZunAPI_Impl::ZunAPI_Impl(std::string dll_name, std::filesystem::path folder)
    : dll_name_(std::move(dll_name)),
      folder_(folder.empty() ? common::executable_dir() : std::move(folder)),
      shared_(std::make_shared<Shared>()) {}

void ZunAPI_Impl::set_callback_timeout(std::chrono::milliseconds timeout) {
  shared_->callback_timeout_ms.store(timeout.count());
}

ZunAPI_Impl::~ZunAPI_Impl() {
  {
    std::unique_lock lock(shared_->worker_mutex);
    shared_->worker_done.wait(lock, [&] { return !shared_->worker_running; });
  }
  shared_->torn_down.store(true);
  shared_->release();
  if (shutdown_entry_) shutdown_entry_();
}

const bridge::FunctionTable& ZunAPI_Impl::functions() {
  static const bridge::FunctionTable table = {
      bridge::fn("zun_command", "str", "ZUN DLL command", CallKind::sync,
                 &ZunAPI_Impl::zun_command),
      bridge::fn("_zun_callback_result", "id, r", "internal function", CallKind::sync,
                 &ZunAPI_Impl::zun_callback_result),
  };
  return table;
}

bool ZunAPI_Impl::load_dll() {
  const std::filesystem::path file = folder_ / dll_name_;
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    shared_->report(console_error({bridge::quoted("could not load YOL.DLL")}));
    return false;
  }
  auto init = reinterpret_cast<zun_init_fn>(dlsym(module, "zun_init"));
  auto command = reinterpret_cast<zun_command_fn>(dlsym(module, "zun_command"));
  auto shutdown = reinterpret_cast<zun_shutdown_fn>(dlsym(module, "zun_shutdown"));
  if (!init || !command || !shutdown) {
    dlclose(module);
    shared_->report(console_error({bridge::quoted("DLL has no zun_* functions")}));
    return false;
  }
  dll_module_ = module;
  init_entry_ = init;
  command_entry_ = command;
  shutdown_entry_ = shutdown;
  return true;
}

void ZunAPI_Impl::zun_command(const std::string& str) {
  shared_->page = bridge::PageDocument(page());  // the calling document (sync handler)
  if (!dll_module_ && !load_dll()) return;
  {
    std::lock_guard lock(shared_->worker_mutex);
    if (shared_->worker_running) {
      shared_->report(console_error({bridge::quoted("previous ZUN DLL call didn't finish yet")}));
      return;
    }
    shared_->worker_running = true;
  }
  std::thread([shared = shared_, init = init_entry_, command = command_entry_, text = str] {
    if (!shared->initialized.exchange(true)) {
      init(&page_callback, keep_context(shared));
    }
    command(text.c_str());
    std::lock_guard lock(shared->worker_mutex);
    shared->worker_running = false;
    shared->worker_done.notify_all();
  }).detach();
}

void ZunAPI_Impl::zun_callback_result(int id, const std::string& r) {
  shared_->page = bridge::PageDocument(page());  // the calling document (sync handler)
  shared_->on_callback_result(id, r, false);
}
