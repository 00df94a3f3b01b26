#include "api/download.hpp"

#include "common/error.hpp"
#include "common/file.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace api {
namespace {

// The engine's network error numbers for libcurl's result codes.
struct CurlMapping {
  CURLcode code;
  int net;
};
constexpr CurlMapping kCurlToNet[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, -301},      // disallowed scheme (also across a redirect)
    {CURLE_URL_MALFORMAT, -300},             // invalid URL
    {CURLE_COULDNT_RESOLVE_PROXY, -130},     // proxy connection failed
    {CURLE_COULDNT_RESOLVE_HOST, -105},      // name not resolved
    {CURLE_COULDNT_CONNECT, -104},           // connection failed (refined by errno below)
    {CURLE_WEIRD_SERVER_REPLY, -320},        // invalid response
    {CURLE_HTTP2, -337},                     // HTTP/2 protocol error
    {CURLE_HTTP2_STREAM, -337},
    {CURLE_PARTIAL_FILE, -354},              // content length mismatch
    {CURLE_WRITE_ERROR, -3},                 // we stopped taking data: aborted
    {CURLE_OUT_OF_MEMORY, -13},              // out of memory
    {CURLE_OPERATION_TIMEDOUT, -7},          // timed out
    {CURLE_RANGE_ERROR, -328},               // requested range not satisfiable
    {CURLE_ABORTED_BY_CALLBACK, -3},         // aborted
    {CURLE_TOO_MANY_REDIRECTS, -310},        // too many redirects
    {CURLE_GOT_NOTHING, -324},               // empty response
    {CURLE_SSL_CONNECT_ERROR, -107},         // SSL protocol error
    {CURLE_PEER_FAILED_VERIFICATION, -202},  // certificate authority invalid
    {CURLE_SSL_CERTPROBLEM, -110},           // SSL client auth certificate needed
    {CURLE_SSL_CIPHER, -113},                // SSL version or cipher mismatch
    {CURLE_SEND_ERROR, -101},                // connection reset
    {CURLE_RECV_ERROR, -101},
    {CURLE_BAD_CONTENT_ENCODING, -330},      // content decoding failed
    {CURLE_FILESIZE_EXCEEDED, -142},         // file too big
    {CURLE_REMOTE_ACCESS_DENIED, -10},       // access denied
};

int net_from_connect_errno(long os_errno) {
  switch (os_errno) {
    case ECONNREFUSED:
      return -102;  // connection refused
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return -109;  // address unreachable
    case ETIMEDOUT:
      return -118;  // connection timed out
    case ECONNRESET:
      return -101;  // connection reset
    default:
      return -104;  // connection failed
  }
}

bool has_line_break_or_tab(const std::string& text) {
  return text.find_first_of("\t\r\n") != std::string::npos;
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

void set_cookie_provider(CookieProvider provider) { cookie_provider_slot() = std::move(provider); }
const CookieProvider& cookie_provider() { return cookie_provider_slot(); }
void set_download_user_agent(std::string user_agent) { user_agent_slot() = std::move(user_agent); }
const std::string& download_user_agent() { return user_agent_slot(); }

int net_error_from_curl(int curl_code, long os_errno) {
  if (curl_code == CURLE_OK) return 0;
  if (curl_code == CURLE_COULDNT_CONNECT) return net_from_connect_errno(os_errno);
  for (const auto& mapping : kCurlToNet) {
    if (mapping.code == curl_code) return mapping.net;
  }
  return kNetFailed;
}

bool is_http_url(std::string_view url) {
  auto starts_with_nocase = [url](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_with_nocase("http://") || starts_with_nocase("https://");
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
// result (handed over to the UI thread by the post). Shared: cancelled, multi (under mutex).
struct Job {
  enum class Phase { waiting_for_cookies, running, ended };

  std::string url;
  std::string user_agent;
  UiPoster post_to_ui;
  common::FileHandle file;
  DownloadManager::Completion done;
  Phase phase = Phase::waiting_for_cookies;
  std::thread worker;

  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  CURLM* multi = nullptr;

  boost::system::error_code write_error;
  boost::system::error_code result;

  void cancel() {
    cancelled = true;
    std::lock_guard<std::mutex> lock(mutex);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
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

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* job = static_cast<Job*>(user);
  const std::size_t bytes = size * count;
  if (job->cancelled) return 0;
  if (bytes == 0) return 0;
  if (!job->file.write_all(data, bytes, job->write_error)) {
    if (!job->write_error) job->cancelled = true;  // no progress and no error: cancel
    return 0;
  }
  return bytes;
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Runs the transfer and returns the libcurl result, with the status and connect errno.
CURLcode transfer(Job& job, const std::vector<Cookie>& cookies, long& status, long& os_errno) {
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!easy || !multi) return CURLE_OUT_OF_MEMORY;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, job.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_data);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &job);
  if (!job.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, job.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the cookie engine, with no file
  for (const auto& cookie : cookies) {
    if (cookie.name.empty() || has_line_break_or_tab(cookie.name) ||
        has_line_break_or_tab(cookie.value) || has_line_break_or_tab(cookie.domain) ||
        has_line_break_or_tab(cookie.path) || cookie.domain.empty()) {
      continue;  // not a cookie the store could hold; never let it add lines of its own
    }
    curl_easy_setopt(e, CURLOPT_COOKIELIST, curl_cookie_line(cookie).c_str());
  }

  curl_multi_add_handle(multi.get(), e);
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    job.multi = multi.get();
  }
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  int running = 1;
  while (!job.cancelled) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) break;
    if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    job.multi = nullptr;
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  curl_multi_remove_handle(multi.get(), e);
  return result;
}

}  // namespace

void DownloadManager::State::run(std::shared_ptr<Job> job, std::vector<Cookie> cookies,
                                 std::weak_ptr<State> weak) {
  long status = 0;
  long os_errno = 0;
  const CURLcode code = transfer(*job, cookies, status, os_errno);
  if (job->write_error) {
    job->result = job->write_error;
  } else if (job->cancelled) {
    job->result = common::net_error_code(kNetAborted);
  } else if (code == CURLE_OK && status > 0) {
    job->result = status == 200 ? boost::system::error_code() : common::net_error_code(static_cast<int>(status));
  } else if (code != CURLE_OK) {
    job->result = common::net_error_code(net_error_from_curl(code, os_errno));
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

DownloadManager::DownloadManager(Hooks hooks) : state_(std::make_shared<State>()) {
  curl_init_once();
  state_->hooks = std::move(hooks);
}

DownloadManager::~DownloadManager() { shutdown(); }

void DownloadManager::start(const std::string& url, const std::filesystem::path& target,
                            Completion done) {
  start_with(url, std::move(done), [&](boost::system::error_code& ec) {
    return common::create_file_move_aside(target, common::access_write,
                                          common::Disposition::create_always, ec);
  });
}

void DownloadManager::start(const std::string& url, const std::filesystem::path& root,
                            const std::filesystem::path& rel, Completion done) {
  start_with(url, std::move(done), [&](boost::system::error_code& ec) {
    const common::FileHandle dir = common::open_root(root, ec);
    if (!dir) return common::FileHandle();
    return common::create_file_move_aside_beneath(dir.get(), rel, common::access_write,
                                                  common::Disposition::create_always, ec);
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

bool DownloadManager::active() const { return state_->active != nullptr; }

std::size_t DownloadManager::pending() const { return state_->jobs.size(); }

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
