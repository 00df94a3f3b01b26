/*
 * Runs one blocking HTTP GET per call through a libcurl easy handle driven by its own multi
 * handle, so the calling thread waits in curl_multi_poll and a cancel can wake it. A Transfer on
 * get's stack is shared by three callbacks: on_header records each status line and can end an
 * unwanted response once its headers end, on_body checks the status again and hands pieces to the
 * sink, and on_progress ends the transfer once the cancel flag is set. Watch registers the multi
 * handle with a Cancel only while the loop runs. get then builds a Result from what the callbacks
 * recorded and from libcurl's result, and get_body wraps get with a capped string sink.
 */
#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace net {
namespace {

// Whole seconds for libcurl's second-based options, at least 1.
long seconds_of(std::chrono::milliseconds ms) {
  // Rounds up, so 1500 ms gives (1500 + 999) / 1000 = 2 seconds; 0 ms gives 0, which the max
  // raises to 1.
  return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

// One transfer's state, seen by libcurl's callbacks on the calling thread.
struct Transfer {
  const Request& request;
  const Sink& sink;
  // Overwritten at every status line, so after interim or redirect responses it holds the latest
  // one.
  long status = 0;  // of the last status line read
  // Set when a callback ended the transfer because the status was not wanted; get reports that as
  // a status with error 0.
  bool status_refused = false;
  bool sink_refused = false;

  // An empty body_wanted accepts every status.
  bool wanted(long code) const { return !request.body_wanted || request.body_wanted(code); }
};

// Reads "HTTP/1.1 503 Text" (any version); 0 when the line is not a status line.
long status_of_line(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return 0;
  const std::size_t space = line.find(' ');
  // Needs three characters after the first space. For "HTTP/2 404\r\n" the space is at 6 and
  // characters 7 to 9 give 404.
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // A status line starts a new response, so the status is recorded and the line accepted.
  if (const long code = status_of_line(line)) {
    t->status = code;
    return n;
  }
  // Other header lines are accepted untouched; only the blank line that ends the headers is
  // judged.
  if (line != "\r\n" && line != "\n") return n;
  // The end of a response's headers. Interim (1xx) and redirect (3xx) responses are libcurl's
  // to handle; a redirect it does not follow is judged by its body's first piece.
  if (t->status < 200 || (t->status >= 300 && t->status < 400) || t->wanted(t->status)) return n;
  t->status_refused = true;
  // libcurl treats a count other than n as a failed write and stops. status_refused lets get
  // report the status rather than that failure.
  return 0;  // ends the transfer now
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Catches a 3xx that libcurl did not follow, because on_header lets those through to the body.
  if (!t->wanted(t->status)) {
    t->status_refused = true;
    return 0;
  }
  // An empty piece reaches no sink; 0 equals its count, so libcurl does not treat it as a failure.
  if (n == 0) return 0;
  if (!t->sink(data, n)) {
    t->sink_refused = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  return t->request.cancel && t->request.cancel->cancelled() ? 1 : 0;
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

}  // namespace

// Registers a running transfer's multi handle with its cancel flag, so cancel() wakes it.
class Watch {
 public:
  Watch(const Cancel* cancel, CURLM* multi) : cancel_(cancel), multi_(multi) {
    if (!cancel_) return;
    std::lock_guard<std::mutex> lock(cancel_->mutex_);
    // The push here and the erase in the destructor use the same mutex as Cancel::cancel. cancel
    // therefore wakes only multi handles whose loop is still running.
    cancel_->running_.push_back(multi_);
  }
  ~Watch() {
    if (!cancel_) return;
    std::lock_guard<std::mutex> lock(cancel_->mutex_);
    auto& running = cancel_->running_;
    running.erase(std::find(running.begin(), running.end(), multi_));
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  const Cancel* cancel_;
  void* multi_;
};

void Cancel::cancel() {
  // The flag is set before the lock, so a loop that is not yet registered still sees it at its
  // next check at the top of the loop.
  flag_.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(mutex_);
  // curl_multi_wakeup makes a pending curl_multi_poll return early, so the loop reaches its cancel
  // check.
  for (void* multi : running_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

void global_init() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until libcurl's global setup has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result get(const Request& request, const Sink& sink) {
  Result result;
  if (!is_http_url(request.url)) {
    result.error = kDisallowedScheme;
    return result;
  }
  if (request.cancel && request.cancel->cancelled()) {
    result.error = kAborted;
    return result;
  }
  global_init();
  // The multi handle is declared last, so it is destroyed before the easy handle; the easy handle
  // is removed from it at the end.
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!easy || !multi) {
    result.error = -13;  // out of memory
    return result;
  }
  Transfer transfer{request, sink};
  const Limits& limits = request.limits;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Restricts the first URL and every redirect target to http and https.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, limits.max_redirects);
  // Keeps libcurl from using signals, which get's use from worker threads needs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Keeps a proxy's CONNECT response headers away from on_header, so only the server's status
  // lines are seen.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes_per_second);
  // libcurl takes the stall time in whole seconds.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, seconds_of(limits.stall_time));
  // An empty string asks libcurl to offer every encoding it supports and to decode the body.
  if (request.decompress) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (request.buffer_size > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, request.buffer_size);
  if (!request.user_agent.empty())
    curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str());
  // An empty file name turns on the cookie engine without reading any file, so the lines added
  // next are what it starts with.
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // the cookie engine, with no file
  for (const std::string& line : request.cookie_lines) {
    curl_easy_setopt(e, CURLOPT_COOKIELIST, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
  // Progress callbacks stay off unless NOPROGRESS is 0, and on_progress is one of the two ways a
  // cancel ends a transfer.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  // Kept if the loop ends without a CURLMSG_DONE, for example when cancelled, so the result counts
  // as aborted.
  CURLcode code = CURLE_ABORTED_BY_CALLBACK;
  bool cancelled = false;
  curl_multi_add_handle(multi.get(), e);
  {
    const Watch watch(request.cancel, multi.get());
    for (;;) {
      if (request.cancel && request.cancel->cancelled()) {
        cancelled = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        // CURLE_FAILED_INIT has no entry in the error table, so it ends as kFailed.
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) break;
      // libcurl shortens the wait to its own next timeout (the limits); a cancel wakes it.
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  int left = 0;
  // Drains every queued message; the DONE message carries the transfer's CURLcode.
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  // A cancelled transfer does not wait for a name lookup still running on libcurl's resolver
  // thread: the thread is left to end by itself.
  if (cancelled) curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  curl_multi_remove_handle(multi.get(), e);
  // Falls back to the last status line on_header parsed when libcurl reports no response code.
  if (result.status == 0) result.status = transfer.status;

  // Checked first because a refusal returns 0 from a callback. libcurl reports that as a write
  // error, which would otherwise become an error.
  if (transfer.status_refused) {
    result.status_refused = true;
    result.status = transfer.status;
  } else if (cancelled || code == CURLE_ABORTED_BY_CALLBACK || transfer.sink_refused) {
    // A sink refusal also reaches libcurl as a write error; it is reported as kAborted here.
    result.error = kAborted;
  } else {
    result.error = net_error_from_curl(code, os_errno);
  }
  return result;
}

Result get_body(const Request& request, std::string& body) {
  body.clear();
  bool too_big = false;
  const std::size_t cap = request.limits.max_body;
  Result result = get(request, [&](const char* data, std::size_t size) {
    // The room left is cap minus the stored size, clamped at 0 so the subtraction cannot wrap.
    // With cap 100, 95 bytes stored and a piece of 10, 10 > 5, so the piece is refused and not
    // appended.
    if (size > cap - std::min(cap, body.size())) {
      too_big = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  // The refusal became kAborted in get; this replaces it with the cap's own error.
  if (too_big) result.error = kFileTooBig;
  return result;
}

}  // namespace net
