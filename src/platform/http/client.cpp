// Client: one libcurl easy handle per transfer, driven through its own multi handle so that
// a cancel from any thread (curl_multi_wakeup) ends the wait at once, even on a connection
// where nothing arrives. Idle handle pairs are pooled per client to keep connections alive.
// With ClientOptions::http2_keepalive, https requests first go to the HTTP/2 pool (h2_pool.h),
// which hands back the ones it does not take.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "platform/http/error_text.h"
#include "platform/http/h2_pool.h"
#include "platform/http/http.h"
#include "platform/http/test_trust.h"

namespace mvx::http {

namespace {

constexpr Millis kMaxPollWait{5000};
constexpr size_t kMaxErrorBodyBytes = 1 << 20;  // error answers kept while streaming to a file

Status global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK)
    return Error(ErrorKind::Generic, "HTTP client unavailable")
        .caused_by(Error(ErrorKind::Generic, curl_easy_strerror(rc)));
  return {};
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handles() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
  }
  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
};

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

bool is_header_value(std::string_view s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Per-transfer state shared with the curl callbacks.
struct Transfer {
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::atomic<bool> cancel{false};

  long status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  uint64_t max_body = kDefaultMaxBodyBytes;      // bound of `body` (decoded bytes)
  std::optional<uint64_t> max_file;             // bound of the streamed file
  bool too_large = false;
  bool length_checked = false;  // the announced length was held against `max_body`
  uint64_t announced = 0;       // the announced length that alone passed `max_body`

  // Streaming: the body of a 2xx answer goes to `file`, any other answer's body to `body`.
  FILE* file = nullptr;
  bool decided = false;
  bool to_file = false;
  uint64_t written = 0;
  int write_errno = 0;
  const std::function<void(uint64_t, uint64_t)>* progress = nullptr;
  bool progress_failed = false;
  // Streaming to a callback: the pieces of a 2xx body go to `sink`; the transfer ends quietly
  // (`sink_stopped`) when the sink declines a piece or at the first piece of any other answer.
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool sink_stopped = false;

  // The request's end (its time-out or the context's deadline, the sooner) and its cancel are
  // also looked at before each piece is taken: while bytes wait, curl goes on reading without
  // returning to the poll loop, and a reader slower than the server would hold it past both.
  std::optional<Clock::time_point> end;
  enum class Cut { None, Cancelled, Expired };
  Cut cut = Cut::None;

  // When a byte last moved either way; read by the poll loop on the same thread.
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_ulnow = 0;

  void touch() { last_activity = Clock::now(); }
};

size_t on_header(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t bytes = size * n;
  t->touch();
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer or a followed redirect came before.
    t->headers.clear();
    t->reason.clear();
    t->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      t->status = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
      if (sp2 != std::string_view::npos) t->reason = std::string(trim(rest.substr(sp2 + 1)));
    }
    return bytes;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t->headers.emplace_back(detail::ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return bytes;
}

size_t on_write(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t bytes = size * n;
  if (t->cancel.load(std::memory_order_relaxed)) {
    t->cut = Transfer::Cut::Cancelled;
    return 0;  // CURLE_WRITE_ERROR
  }
  if (t->end && Clock::now() >= *t->end) {
    t->cut = Transfer::Cut::Expired;
    return 0;
  }
  t->touch();
  if (t->file == nullptr && t->sink == nullptr) {
    if (!t->length_checked) {
      // An announced length past the bound ends the read before a byte is kept. A coded body's
      // length says nothing of its decoded size, so it is only counted.
      t->length_checked = true;
      curl_off_t total = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      const bool coded = std::any_of(t->headers.begin(), t->headers.end(),
                                     [](const auto& h) { return h.first == "content-encoding"; });
      if (!coded && total > 0 && static_cast<uint64_t>(total) > t->max_body) {
        t->too_large = true;
        t->announced = static_cast<uint64_t>(total);
        return 0;
      }
      // A length within the bound is room made once, instead of the body growing (and being
      // copied) piece by piece; the spare bytes let a reader parse the body where it lies.
      if (!coded && total > 0) t->body.reserve(static_cast<size_t>(total) + detail::kBodySpareBytes);
    }
    if (bytes > t->max_body - t->body.size()) {
      t->too_large = true;
      return 0;  // CURLE_WRITE_ERROR
    }
    t->body.append(data, bytes);
    return bytes;
  }
  if (!t->decided) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->to_file = code >= 200 && code <= 299;
    t->decided = true;
  }
  if (!t->to_file && t->sink) {
    t->sink_stopped = true;  // the body of an answer outside 2xx is not read
    return 0;
  }
  if (!t->to_file) {
    if (t->body.size() < kMaxErrorBodyBytes)
      t->body.append(data, std::min(bytes, kMaxErrorBodyBytes - t->body.size()));
    return bytes;
  }
  if (t->max_file && bytes > *t->max_file - t->written) {
    t->too_large = true;
    return 0;
  }
  if (t->sink) {
    bool more = false;
    try {
      more = (*t->sink)(std::string_view(data, bytes));
    } catch (...) {
      t->progress_failed = true;
      return 0;
    }
    if (!more) {
      t->sink_stopped = true;
      return 0;
    }
    t->written += bytes;
    return bytes;
  }
  if (bytes > 0 && std::fwrite(data, 1, bytes, t->file) != bytes) {
    t->write_errno = errno ? errno : EIO;
    return 0;  // CURLE_WRITE_ERROR
  }
  t->written += bytes;
  if (t->progress && *t->progress) {
    curl_off_t total = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    try {
      (*t->progress)(t->written, total > 0 ? static_cast<uint64_t>(total) : 0);
    } catch (...) {
      t->progress_failed = true;
      return 0;
    }
  }
  return bytes;
}

int on_xferinfo(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(ud);
  if (ulnow != t->last_ulnow) {  // sending a large body counts as activity too
    t->last_ulnow = ulnow;
    t->touch();
  }
  return t->cancel.load(std::memory_order_relaxed) ? 1 : 0;
}

Error request_error(ErrorKind kind, const Transfer& t, const std::string& url, std::string_view detail) {
  return detail::request_error(kind, t.status != 0, url, detail);
}

using detail::kTooLargeText;
using detail::with_context;

}  // namespace

struct Client::Impl {
  ClientOptions options;
  std::mutex mu;
  std::vector<std::unique_ptr<Handles>> idle;
  std::unique_ptr<detail::H2Pool> h2;  // with the HTTP/2 keep-alive on

  std::unique_ptr<Handles> acquire() {
    {
      std::lock_guard g(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handles>();
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }

  void release(std::unique_ptr<Handles> h) {
    curl_easy_reset(h->easy);
    std::lock_guard g(mu);
    if (idle.size() < options.max_idle_connections) idle.push_back(std::move(h));
  }

  Result<Response> perform(const Context& ctx, const Request& req, FILE* file,
                           const std::function<void(uint64_t, uint64_t)>* progress,
                           const std::function<bool(std::string_view)>* sink = nullptr);
};

Result<Response> Client::Impl::perform(const Context& ctx, const Request& req, FILE* file,
                                       const std::function<void(uint64_t, uint64_t)>* progress,
                                       const std::function<bool(std::string_view)>* sink) {
  MVX_TRY(global_init());
  const std::string shown_url = detail::display_url(req.url);
  auto fail_early = [&](Error e) {
    return with_context(std::move(e),
                        Error(ErrorKind::Generic, fmt::format("request for url ({}) not sent", shown_url)));
  };
  if (auto st = ctx.check(); !st.ok()) return fail_early(std::move(st).error());
  if (!is_token(req.method)) return Error(ErrorKind::Generic, "invalid request method");

  Slist headers;
  auto add_header = [&](const std::string& line) -> bool {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l == nullptr) return false;
    headers.release();
    headers.reset(l);
    return true;
  };
  bool headers_ok = add_header("Expect:");  // no 100-continue round trip before bodies
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name)) return Error(ErrorKind::Generic, "invalid request header name");
    if (!is_header_value(value))
      return Error(ErrorKind::Generic, fmt::format("invalid value for request header {}", name));
    // "Name;" is curl's way of sending a header with an empty value.
    headers_ok = headers_ok && add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // A request without a body names no content type (curl would call an empty POST a form).
  const bool typed = std::any_of(req.headers.begin(), req.headers.end(),
                                 [](const auto& hd) { return detail::ascii_lower(hd.first) == "content-type"; });
  if (!req.body_bytes() && !typed) headers_ok = headers_ok && add_header("Content-Type:");
  if (req.bearer) {
    if (req.bearer->empty() || !is_header_value(*req.bearer))
      return Error(ErrorKind::Generic, "invalid bearer token");
    std::string line = "Authorization: Bearer " + *req.bearer;
    headers_ok = headers_ok && add_header(line);
  }
  if (!headers_ok) return Error(ErrorKind::Generic, "out of memory building request headers");

  if (h2) {
    if (auto done = h2->perform(ctx, req, detail::BodyTarget{file, progress, sink})) return std::move(*done);
  }

  // The request's own time-out and the context's deadline: the smaller bounds the transfer.
  std::optional<Millis> limit = req.timeout;
  if (auto rem = ctx.remaining(); rem && (!limit || *rem < *limit)) limit = rem;
  if (limit && limit->count() <= 0) return fail_early(timeout_error());

  auto handles = acquire();
  if (!handles) return Error(ErrorKind::Generic, "HTTP client unavailable: cannot create a transfer");
  CURL* h = handles->easy;
  CURLM* multi = handles->multi;

  const auto started = Clock::now();
  Transfer t;
  t.easy = h;
  if (limit) t.end = started + *limit;
  t.file = file;
  t.progress = progress;
  t.sink = sink;
  if (file == nullptr && sink == nullptr)
    t.max_body = req.max_body_bytes.value_or(options.max_body_bytes);
  else
    t.max_file = req.max_body_bytes;
  t.touch();

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A transfer that times out or is removed while its host name is still being looked up
  // leaves the lookup's thread behind instead of joining it: a name server that does not
  // answer holds no request past its deadline or its cancel.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (req.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    bool https = req.url.size() >= 8 && detail::ascii_lower(std::string_view(req.url).substr(0, 8)) == "https://";
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (file == nullptr && sink == nullptr) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (options.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, options.connect_timeout->count())));
  if (limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit->count())));

  const std::string& m = req.method;
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (const auto bytes = req.body_bytes(); bytes || m == "POST" || m == "PUT" || m == "PATCH") {
    static const char kEmpty[] = "";
    const char* data = bytes ? bytes->data() : kEmpty;
    curl_off_t size = bytes ? static_cast<curl_off_t>(bytes->size()) : 0;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_xferinfo);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  if (CURLMcode mc = curl_multi_add_handle(multi, h); mc != CURLM_OK) {
    release(std::move(handles));
    return Error(ErrorKind::Generic, "HTTP client unavailable")
        .caused_by(Error(ErrorKind::Generic, curl_multi_strerror(mc)));
  }

  enum class Stop { None, Cancelled, Expired, Stalled, MultiFailed };
  Stop stop = Stop::None;
  CURLMcode multi_rc = CURLM_OK;
  {
    // The callback runs on the cancelling thread: it only flags and wakes the poll below.
    auto guard = ctx.on_cancel([&t, multi] {
      t.cancel.store(true, std::memory_order_relaxed);
      curl_multi_wakeup(multi);
    });
    const auto deadline = ctx.deadline();
    for (;;) {
      int running = 0;
      multi_rc = curl_multi_perform(multi, &running);
      if (multi_rc != CURLM_OK) {
        stop = Stop::MultiFailed;
        break;
      }
      if (running == 0) break;
      if (t.cancel.load(std::memory_order_relaxed) || ctx.cancelled()) {
        stop = Stop::Cancelled;
        break;
      }
      auto now = Clock::now();
      if (deadline && now >= *deadline) {
        stop = Stop::Expired;
        break;
      }
      Clock::duration wait = kMaxPollWait;
      if (deadline) wait = std::min(wait, *deadline - now);
      if (req.stall_timeout) {
        auto stall_at = t.last_activity + *req.stall_timeout;
        if (now >= stall_at) {
          stop = Stop::Stalled;
          break;
        }
        wait = std::min(wait, stall_at - now);
      }
      // Round up so that the loop does not spin on a sub-millisecond remainder.
      auto wait_ms = std::chrono::ceil<Millis>(wait).count();
      multi_rc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(1, wait_ms)), nullptr);
      if (multi_rc != CURLM_OK) {
        stop = Stop::MultiFailed;
        break;
      }
    }
    guard.reset();
  }

  CURLcode rc = CURLE_OK;
  if (stop == Stop::None) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
  }
  long final_status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &final_status) != CURLE_OK) final_status = 0;
  curl_off_t received = 0;
  if (curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &received) != CURLE_OK) received = 0;
  curl_multi_remove_handle(multi, h);
  if (stop == Stop::MultiFailed)
    handles.reset();  // a multi handle in an unknown state is not reused
  else
    release(std::move(handles));

  switch (stop) {
    case Stop::Cancelled:
      return with_context(cancelled_error(),
                          Error(ErrorKind::Generic, fmt::format("request for url ({}) aborted", shown_url)));
    case Stop::Expired:
      return with_context(timeout_error(), request_error(ErrorKind::Transport, t, req.url, "deadline passed"));
    case Stop::Stalled:
      return with_context(timeout_error(),
                          request_error(ErrorKind::Transport, t, req.url,
                                        fmt::format("no data received for {} ms", req.stall_timeout->count())));
    case Stop::MultiFailed:
      return request_error(ErrorKind::Generic, t, req.url, curl_multi_strerror(multi_rc));
    case Stop::None:
      break;
  }

  if (rc == CURLE_WRITE_ERROR && t.cut == Transfer::Cut::Cancelled)
    return with_context(cancelled_error(),
                        Error(ErrorKind::Generic, fmt::format("request for url ({}) aborted", shown_url)));
  if (rc == CURLE_WRITE_ERROR && t.cut == Transfer::Cut::Expired) {
    return with_context(timeout_error(),
                        request_error(ErrorKind::Transport, t, req.url,
                                      fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                                  std::chrono::duration_cast<Millis>(Clock::now() - started).count(),
                                                  static_cast<long long>(received))));
  }
  if (rc == CURLE_WRITE_ERROR && t.sink_stopped) rc = CURLE_OK;  // ended by the caller's sink, or a non-2xx head
  if (rc != CURLE_OK) {
    std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        return with_context(timeout_error(), request_error(ErrorKind::Transport, t, req.url, text));
      case CURLE_ABORTED_BY_CALLBACK:
        return with_context(cancelled_error(),
                            Error(ErrorKind::Generic, fmt::format("request for url ({}) aborted", shown_url)));
      case CURLE_WRITE_ERROR:
        if (t.too_large) {
          const uint64_t limit = (file || sink) && t.to_file ? *t.max_file : t.max_body;
          return detail::too_large_error(t.status != 0, t.status, req.url, limit, t.announced);
        }
        if (t.progress_failed)
          return Error(ErrorKind::Generic, sink ? "download aborted by its data callback"
                                                : "download aborted by its progress callback");
        if (t.write_errno)
          return Error(ErrorKind::Io, "cannot write the downloaded file")
              .caused_by(Error(ErrorKind::Io, std::system_category().message(t.write_errno)));
        return request_error(ErrorKind::Transport, t, req.url, text);
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        return request_error(ErrorKind::Generic, t, req.url, text);
      default:
        return request_error(ErrorKind::Transport, t, req.url, text);
    }
  }

  Response resp;
  resp.status = final_status != 0 ? final_status : t.status;
  resp.headers = std::move(t.headers);
  resp.body = std::move(t.body);
  if (req.fail_on_status && (resp.status < 200 || resp.status > 299))
    return detail::status_error(resp.status, t.reason, std::move(resp.body));
  return resp;
}

std::optional<BodyTooLarge> body_too_large(const Error& error) {
  if (error.kind != ErrorKind::Generic) return std::nullopt;
  for (const Error* e = error.cause.get(); e != nullptr; e = e->cause.get()) {
    std::string_view text = e->message;
    if (!text.starts_with(kTooLargeText)) continue;
    text.remove_prefix(kTooLargeText.size());
    BodyTooLarge out;
    out.status = error.http_status;
    auto number = [&text]() -> uint64_t {
      while (!text.empty() && (text.front() < '0' || text.front() > '9')) text.remove_prefix(1);
      uint64_t n = 0;
      while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
        n = n * 10 + static_cast<uint64_t>(text.front() - '0');
        text.remove_prefix(1);
      }
      return n;
    };
    if (text.starts_with("more than ")) {
      out.limit = number();
    } else {
      out.announced = number();
      out.limit = number();
    }
    return out;
  }
  return std::nullopt;
}

namespace {
std::mutex g_test_ca_mu;
std::optional<std::filesystem::path> g_test_ca_file;
}  // namespace

void set_default_ca_file_for_tests(std::optional<std::filesystem::path> ca_file) {
  std::lock_guard g(g_test_ca_mu);
  g_test_ca_file = std::move(ca_file);
}

Client::Client(ClientOptions options) : m_impl(std::make_unique<Impl>()) {
  m_impl->options = std::move(options);
  if (!m_impl->options.ca_file) {
    std::lock_guard g(g_test_ca_mu);
    m_impl->options.ca_file = g_test_ca_file;
  }
  if (m_impl->options.http2_keepalive) m_impl->h2 = std::make_unique<detail::H2Pool>(m_impl->options);
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Response> Client::send(const Context& ctx, const Request& request) const {
  if (!m_impl) return Error(ErrorKind::Generic, "HTTP client is not usable (moved from)");
  return m_impl->perform(ctx, request, nullptr, nullptr);
}

Result<Json> Client::get_json(const Context& ctx, const std::string& url,
                              std::optional<std::string> bearer, std::optional<uint64_t> max_body_bytes) const {
  Request req;
  req.max_body_bytes = max_body_bytes;
  req.method = "GET";
  req.url = url;
  req.bearer = std::move(bearer);
  req.headers.emplace_back("Accept", "application/json");
  auto resp = MVX_TRY(send(ctx, req));
  return resp.json();
}

Result<Json> Client::post_json(const Context& ctx, const std::string& url, const Json& body,
                               std::optional<std::string> bearer, std::optional<uint64_t> max_body_bytes) const {
  Request req;
  req.max_body_bytes = max_body_bytes;
  req.method = "POST";
  req.url = url;
  req.bearer = std::move(bearer);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  try {
    req.body = body.dump();
  } catch (const Json::exception&) {
    return Error(ErrorKind::Parse, "cannot encode the request body as JSON: a string is not valid UTF-8");
  }
  auto resp = MVX_TRY(send(ctx, req));
  return resp.json();
}

Result<Response> Client::post_form(const Context& ctx, const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& fields,
                                   std::optional<uint64_t> max_body_bytes) const {
  Request req;
  req.max_body_bytes = max_body_bytes;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = form_encode(fields);
  return send(ctx, req);
}

Result<Response> Client::stream(const Context& ctx, const Request& request,
                                const std::function<bool(std::string_view)>& on_data) const {
  if (!m_impl) return Error(ErrorKind::Generic, "HTTP client is not usable (moved from)");
  if (!on_data) return Error(ErrorKind::Generic, "stream: no data callback");
  return m_impl->perform(ctx, request, nullptr, nullptr, &on_data);
}

Result<Response> Client::stream_to_file(const Context& ctx, const Request& request,
                                        const std::filesystem::path& path,
                                        std::function<void(uint64_t, uint64_t)> progress) const {
  if (!m_impl) return Error(ErrorKind::Generic, "HTTP client is not usable (moved from)");
  namespace fs = std::filesystem;
  if (path.filename().empty()) return Error(ErrorKind::Io, "download target has no file name");
  // The body lands in a hidden temporary file next to the target, renamed over it only once
  // complete, so that readers never see a partial file.
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string tmpl = (dir / ("." + path.filename().string() + ".part-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    int err = errno;
    return Error(ErrorKind::Io, fmt::format("cannot create a file in {}", dir.string()))
        .caused_by(Error(ErrorKind::Io, std::system_category().message(err)));
  }
  const fs::path tmp(tmpl);
  FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    int err = errno;
    ::close(fd);
    std::error_code ec;
    fs::remove(tmp, ec);
    return Error(ErrorKind::Io, "cannot open the download file")
        .caused_by(Error(ErrorKind::Io, std::system_category().message(err)));
  }
  auto discard = [&] {
    if (file) std::fclose(file);
    file = nullptr;
    std::error_code ec;
    fs::remove(tmp, ec);
  };

  auto result = m_impl->perform(ctx, request, file, &progress);
  if (!result.ok() || result->status < 200 || result->status > 299) {
    discard();
    return result;  // an answer outside 2xx (fail_on_status off) keeps its body in memory
  }
  int err = 0;
  if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) err = errno;
  if (std::fclose(file) != 0 && err == 0) err = errno;
  file = nullptr;
  if (err != 0) {
    discard();
    return Error(ErrorKind::Io, "cannot write the downloaded file")
        .caused_by(Error(ErrorKind::Io, std::system_category().message(err)));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    discard();
    return Error(ErrorKind::Io, fmt::format("cannot move the download into place at {}", path.string()))
        .caused_by(Error(ErrorKind::Io, ec.message()));
  }
  result->body.clear();
  return result;
}

}  // namespace mvx::http
