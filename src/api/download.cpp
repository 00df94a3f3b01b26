#include "api/download.hpp"

#include "common/atomic_file.hpp"
#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/file_handle.hpp"

#include "net/http.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace api {
namespace {

bool has_line_break_or_tab(const std::string& text) {
  return text.find_first_of("\t\r\n") != std::string::npos;
}

// The limits of one download: files may be large and the network slow, so only a minute
// without a byte or six hours in all end it.
net::Limits download_limits() {
  net::Limits limits;
  limits.connect = std::chrono::seconds(30);
  limits.total = std::chrono::hours(6);
  limits.stall_time = std::chrono::seconds(60);
  limits.stall_bytes_per_second = 1;
  limits.max_redirects = 20;
  return limits;
}

CookieProvider& cookie_provider_slot() {
  static CookieProvider provider;
  return provider;
}

std::string& user_agent_slot() {
  static std::string user_agent;
  return user_agent;
}

}  // namespace

void set_cookie_provider(CookieProvider provider) {
  cookie_provider_slot() = std::move(provider);
}
const CookieProvider& cookie_provider() {
  return cookie_provider_slot();
}
void set_download_user_agent(std::string user_agent) {
  user_agent_slot() = std::move(user_agent);
}
const std::string& download_user_agent() {
  return user_agent_slot();
}

std::string curl_cookie_line(const Cookie& cookie) {
  const bool subdomains = !cookie.domain.empty() && cookie.domain.front() == '.';
  std::string line;
  if (cookie.http_only) line += "#HttpOnly_";
  line += cookie.domain;
  line += subdomains ? "\tTRUE\t" : "\tFALSE\t";
  line += cookie.path.empty() ? "/" : cookie.path;
  line += cookie.secure ? "\tTRUE\t" : "\tFALSE\t";
  line += std::to_string(cookie.expires > 0 ? cookie.expires : 0);
  line += '\t';
  line += cookie.name;
  line += '\t';
  line += cookie.value;
  return line;
}

// One download. UI-thread fields: done, phase, worker. Worker fields: file, write_error,
// result (handed over to the UI thread by the post). Shared: cancelled.
struct Job {
  enum class Phase { waiting_for_cookies, running, ended };

  std::string url;
  std::string user_agent;
  UiPoster post_to_ui;
  common::FileHandle file;
  DownloadManager::Completion done;
  Phase phase = Phase::waiting_for_cookies;
  std::thread worker;

  net::Cancel cancelled;

  boost::system::error_code write_error;
  boost::system::error_code result;

  void cancel() { cancelled.cancel(); }
};

struct DownloadManager::State : std::enable_shared_from_this<DownloadManager::State> {
  Hooks hooks;
  std::shared_ptr<Job> active;
  std::vector<std::shared_ptr<Job>> jobs;  // every job whose completion has not run
  bool shut_down = false;

  void post_finish(const std::shared_ptr<Job>& job) {
    std::weak_ptr<State> weak = shared_from_this();
    hooks.post_to_ui([weak, job] {
      if (auto state = weak.lock()) state->finish(job);
    });
  }

  // UI thread: the completion of a job, unless the manager has shut down.
  void finish(const std::shared_ptr<Job>& job) {
    if (shut_down) return;
    if (job->worker.joinable()) job->worker.join();  // it has posted this and is ending
    jobs.erase(std::remove(jobs.begin(), jobs.end(), job), jobs.end());
    if (active == job) active.reset();
    Completion done = std::move(job->done);
    job->done = nullptr;
    if (done) done(job->result);
  }

  void cancel(const std::shared_ptr<Job>& job) {
    job->cancel();
    if (job->phase == Job::Phase::waiting_for_cookies) {
      job->phase = Job::Phase::ended;
      job->file.close();  // no worker owns it yet
      job->result = common::net_error_code(kNetAborted);
      post_finish(job);
    }
  }

  void launch(const std::shared_ptr<Job>& job, const std::vector<Cookie>& cookies);

  // The worker thread of one job.
  static void run(std::shared_ptr<Job> job, std::vector<Cookie> cookies, std::weak_ptr<State> weak);
};

namespace {

// Runs the transfer into the job's file: the network outcome, with the status.
net::Result transfer(Job& job, const std::vector<Cookie>& cookies) {
  net::Request request;
  request.url = job.url;
  request.limits = download_limits();
  request.cancel = &job.cancelled;
  request.user_agent = job.user_agent;
  request.buffer_size = 256L * 1024;
  for (const auto& cookie : cookies) {
    if (cookie.name.empty() || has_line_break_or_tab(cookie.name) ||
        has_line_break_or_tab(cookie.value) || has_line_break_or_tab(cookie.domain) ||
        has_line_break_or_tab(cookie.path) || cookie.domain.empty()) {
      continue;  // not a cookie the store could hold; never let it add lines of its own
    }
    request.cookie_lines.push_back(curl_cookie_line(cookie));
  }
  bool no_progress = false;
  net::Result result = net::get(request, [&](const char* data, std::size_t size) {
    if (job.file.write_all(data, size, job.write_error)) return true;
    if (!job.write_error) no_progress = true;  // no progress and no error: cancel
    return false;
  });
  if (no_progress) job.cancel();
  return result;
}

}  // namespace

void DownloadManager::State::run(std::shared_ptr<Job> job, std::vector<Cookie> cookies,
                                 std::weak_ptr<State> weak) {
  const net::Result outcome = transfer(*job, cookies);
  const long status = outcome.status;
  if (job->write_error) {
    job->result = job->write_error;
  } else if (job->cancelled.cancelled()) {
    job->result = common::net_error_code(kNetAborted);
  } else if (outcome.error == 0 && status > 0) {
    job->result = status == 200 ? boost::system::error_code()
                                : common::net_error_code(static_cast<int>(status));
  } else if (outcome.error != 0) {
    job->result = common::net_error_code(outcome.error);
  } else {
    job->result = common::net_error_code(kNetFailed);
  }
  job->file.close();  // the page finds the whole file once it learns of the end
  const UiPoster post = job->post_to_ui;
  post([weak, job] {
    if (auto state = weak.lock()) state->finish(job);
  });
}

void DownloadManager::State::launch(const std::shared_ptr<Job>& job,
                                    const std::vector<Cookie>& cookies) {
  if (shut_down || job->phase != Job::Phase::waiting_for_cookies) return;
  job->phase = Job::Phase::running;
  job->worker = std::thread(&State::run, job, cookies, weak_from_this());
}

// libcurl is set up by the first transfer, not here: the manager is made at every start.
DownloadManager::DownloadManager(Hooks hooks) : state_(std::make_shared<State>()) {
  state_->hooks = std::move(hooks);
}

DownloadManager::~DownloadManager() {
  shutdown();
}

void DownloadManager::start(const std::string& url, const std::filesystem::path& target,
                            Completion done) {
  start_with(url, std::move(done), [&](boost::system::error_code& ec) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      // A device named on purpose (never a page path): written as it is.
      return common::open_file(target, common::access_write, common::Disposition::open_existing,
                               ec);
    }
    return common::replace_with_new_file(target, ec);
  });
}

void DownloadManager::start(const std::string& url, const std::filesystem::path& root,
                            const std::filesystem::path& rel, Completion done) {
  start_with(url, std::move(done), [&](boost::system::error_code& ec) {
    const common::FileHandle dir = common::open_root(root, ec);
    if (!dir) return common::FileHandle();
    return common::replace_with_new_file_beneath(dir.get(), rel, ec);
  });
}

void DownloadManager::start_with(
    const std::string& url, Completion done,
    const std::function<common::FileHandle(boost::system::error_code&)>& open_target) {
  State& state = *state_;
  if (state.shut_down) common::throw_error(common::net_error_code(kNetAborted), "n/a");
  cancel_active();
  if (!is_http_url(url)) common::throw_error(common::net_error_code(kNetDisallowedScheme), "n/a");

  boost::system::error_code ec;
  common::FileHandle file = open_target(ec);
  if (!file) common::throw_error(ec, "file.open");

  auto job = std::make_shared<Job>();
  job->url = url;
  job->user_agent = state.hooks.user_agent;
  job->post_to_ui = state.hooks.post_to_ui;
  job->file = std::move(file);
  job->done = std::move(done);
  state.active = job;
  state.jobs.push_back(job);

  if (!state.hooks.cookies) {
    state.launch(job, {});
    return;
  }
  std::weak_ptr<State> weak = state_;
  state.hooks.cookies(url, [weak, job](std::vector<Cookie> cookies) {
    if (auto state = weak.lock()) state->launch(job, cookies);
  });
}

void DownloadManager::cancel_active() {
  State& state = *state_;
  if (!state.active) return;
  if (state.hooks.on_cancel_active) state.hooks.on_cancel_active();
  std::shared_ptr<Job> job = std::move(state.active);
  state.active.reset();
  state.cancel(job);
}

bool DownloadManager::active() const {
  return state_->active != nullptr;
}

std::size_t DownloadManager::pending() const {
  return state_->jobs.size();
}

void DownloadManager::shutdown() {
  State& state = *state_;
  if (state.shut_down) return;
  cancel_active();
  state.shut_down = true;
  for (const auto& job : state.jobs) job->cancel();
  for (const auto& job : state.jobs) {
    if (job->worker.joinable()) job->worker.join();
    job->done = nullptr;  // released here, on the UI thread
  }
  state.jobs.clear();
}

}  // namespace api
