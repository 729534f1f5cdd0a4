#include "platform/http/h2_pool.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/http/content_decoder.h"
#include "platform/http/error_text.h"

namespace mvx::http::detail {

namespace {

// Header fields HTTP/2 forbids or states otherwise.
bool connection_specific(const std::string& name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "te" || name == "expect" || name == "host";
}

}  // namespace

bool proxy_configured() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

H2Pool::H2Pool(const ClientOptions& options) : m_options(options) {}

H2Pool::~H2Pool() {
  std::map<std::string, std::vector<std::shared_ptr<H2Connection>>> conns;
  {
    std::lock_guard g(m_mu);
    conns.swap(m_conns);
  }
  conns.clear();  // each connection's destructor joins its thread
}

size_t H2Pool::connections(const std::string& origin) {
  std::lock_guard g(m_mu);
  auto it = m_conns.find(origin);
  if (it == m_conns.end()) return 0;
  size_t n = 0;
  for (auto& c : it->second) n += c->dead() ? 0 : 1;
  return n;
}

std::optional<Result<std::shared_ptr<H2Connection>>> H2Pool::connection_for(const Context& ctx, const Request& req,
                                                                            const std::string& host, int port,
                                                                            std::optional<Clock::time_point> end,
                                                                            const std::vector<std::shared_ptr<H2Connection>>& skip) {
  const std::string origin = host + ":" + std::to_string(port);
  std::shared_ptr<TlsContext> tls;
  std::shared_ptr<std::timed_mutex> connecting;
  {
    std::lock_guard g(m_mu);
    auto& slot = m_connecting[origin];
    if (!slot) slot = std::make_shared<std::timed_mutex>();
    connecting = slot;
  }
  // Waits for another request's handshake to this origin (bounded by its connect time-out),
  // then takes its connection when it has room.
  std::unique_lock<std::timed_mutex> turn(*connecting, std::defer_lock);
  while (!turn.try_lock_for(std::chrono::milliseconds(20))) {
    if (ctx.cancelled())
      return Result<std::shared_ptr<H2Connection>>(with_context(
          cancelled_error(),
          Error(ErrorKind::Generic, fmt::format("request for url ({}) aborted", display_url(req.url)))));
    if (end && Clock::now() >= *end)
      return Result<std::shared_ptr<H2Connection>>(with_context(
          timeout_error(), request_error(ErrorKind::Transport, false, req.url, "deadline passed")));
  }
  {
    std::lock_guard g(m_mu);
    if (m_curl_origins.count(origin)) return std::nullopt;
    auto& list = m_conns[origin];
    std::vector<std::shared_ptr<H2Connection>> gone;  // joined after the lock is released
    for (auto it = list.begin(); it != list.end();) {
      if ((*it)->dead()) {
        gone.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    bool paused = false;
    for (auto& c : list) {
      if (c->peer_takes_no_streams()) {
        // A new connection would say the same: one connection and thread per request.
        m_curl_origins.insert(origin);
        return std::nullopt;
      }
      paused = paused || c->paused();
      if (std::find(skip.begin(), skip.end(), c) != skip.end()) continue;
      if (c->accepts_streams()) return Result<std::shared_ptr<H2Connection>>(c);
    }
    // The origin holds new streams back for now (a limit of 0 on an open connection): curl
    // serves this request, and the next one looks again.
    if (paused) return std::nullopt;
    if (!m_tls && !m_tls_error) {
      auto made = TlsContext::make(m_options.ca_file);
      if (made.ok())
        m_tls = *made;
      else
        m_tls_error = made.error();
    }
    if (m_tls_error) return Result<std::shared_ptr<H2Connection>>(*m_tls_error);
    tls = m_tls;
  }
  std::optional<Clock::time_point> connect_end;
  if (m_options.connect_timeout) connect_end = Clock::now() + *m_options.connect_timeout;
  auto sock = tls_connect(ctx, *tls, req.url, host, port, connect_end, end);
  if (!sock.ok()) return Result<std::shared_ptr<H2Connection>>(std::move(sock).error());
  if (sock->alpn != "h2") {
    hand_to_curl(origin);
    return std::nullopt;
  }
  auto conn = H2Connection::start(std::move(*sock), H2Settings{*m_options.http2_keepalive, origin});
  if (!conn.ok()) return Result<std::shared_ptr<H2Connection>>(std::move(conn).error());
  std::lock_guard g(m_mu);
  m_conns[origin].push_back(*conn);
  return Result<std::shared_ptr<H2Connection>>(*conn);
}

void H2Pool::hand_to_curl(const std::string& origin) {
  std::lock_guard g(m_mu);
  m_curl_origins.insert(origin);
}

std::optional<Result<Response>> H2Pool::perform(const Context& ctx, const Request& req, const BodyTarget& target) {
  if (!m_options.http2_keepalive || req.follow_redirects) return std::nullopt;
  auto parsed = parse_url(req.url);
  if (!parsed.ok() || parsed->scheme != "https" || parsed->has_user_info || parsed->ascii_host.empty())
    return std::nullopt;
  if (proxy_configured()) return std::nullopt;
  const UrlParts& url = *parsed;
  // Lookup, SNI, the certificate check and :authority all take the ASCII form, as curl does.
  const std::string& host = url.ascii_host;
  int port = 443;
  if (url.port) {
    port = std::atoi(url.port->c_str());
    if (port <= 0 || port > 65535) return std::nullopt;
  }
  const std::string origin = host + ":" + std::to_string(port);
  {
    std::lock_guard g(m_mu);
    if (m_curl_origins.count(origin)) return std::nullopt;
  }

  const auto start = Clock::now();
  const std::string shown_url = display_url(req.url);
  std::optional<Millis> limit = req.timeout;
  if (auto rem = ctx.remaining(); rem && (!limit || *rem < *limit)) limit = rem;
  if (limit && limit->count() <= 0)
    return Result<Response>(with_context(
        timeout_error(), Error(ErrorKind::Generic, fmt::format("request for url ({}) not sent", shown_url))));
  std::optional<Clock::time_point> end;
  if (limit) end = start + *limit;

  // The request's head, as curl would send it over HTTP/2.
  std::vector<H2Connection::Header> headers;
  std::string authority = host;
  if (url.port && port != 443) authority += ":" + std::to_string(port);
  std::string path = url.path + (url.query ? "?" + *url.query : std::string());
  bool has_accept = false;
  bool has_accept_encoding = false;
  std::vector<H2Connection::Header> fields;
  for (const auto& [name, value] : req.headers) {
    std::string n = ascii_lower(name);
    if (n == "host") authority = value;
    if (connection_specific(n)) continue;
    if (n == "accept") has_accept = true;
    if (n == "accept-encoding") has_accept_encoding = true;
    if (n == "content-length") continue;  // stated below from the body
    fields.push_back({n, value, n == "authorization" || n == "cookie"});
  }
  headers.push_back({":method", req.method, false});
  headers.push_back({":scheme", "https", false});
  headers.push_back({":authority", authority, false});
  headers.push_back({":path", path, false});
  if (!m_options.user_agent.empty()) headers.push_back({"user-agent", m_options.user_agent, false});
  if (!has_accept) headers.push_back({"accept", "*/*", false});
  // Bodies read into memory are asked for in a content coding and decoded; streamed ones are
  // taken as they come, as on the curl path. A caller's own Accept-Encoding goes as given.
  const bool in_memory = target.file == nullptr && target.sink == nullptr;
  if (in_memory && !has_accept_encoding) headers.push_back({"accept-encoding", std::string(kAcceptedCodings), false});
  for (auto& f : fields) headers.push_back(std::move(f));
  const std::string& m = req.method;
  // The body is read from the caller's request in place, on every attempt.
  std::optional<std::string_view> body;
  if (const auto bytes = req.body_bytes(); m != "HEAD" && (bytes || m == "POST" || m == "PUT" || m == "PATCH")) {
    body = bytes.value_or(std::string_view());
    headers.push_back({"content-length", std::to_string(body->size()), false});
  }
  if (req.bearer) headers.push_back({"authorization", "Bearer " + *req.bearer, true});

  // A connection that closes or fills up between being picked and taking the stream is
  // passed over for another; the request has not been sent then. A stream the server refused
  // goes again on a connection that has not refused it (those that did are held, so that
  // their addresses name no new one).
  constexpr int kMaxRefusedRetries = 2;
  constexpr int kMaxPassedOver = 4;
  std::vector<std::shared_ptr<H2Connection>> skip;
  int refusals = 0;
  int passed_over = 0;
  for (;;) {
    auto conn = connection_for(ctx, req, host, port, end, skip);
    if (!conn) return std::nullopt;
    if (!conn->ok()) return Result<Response>(std::move(*conn).error());
    std::shared_ptr<H2Connection> c = **conn;
    auto stream = c->open(headers, body);
    bool refused = false;
    std::optional<Result<Response>> done;
    if (stream) done = transfer(ctx, req, *c, stream, end, start, target, refused);
    if (c->peer_takes_no_streams() && (!stream || refused)) {
      hand_to_curl(origin);  // nothing was processed: curl serves it, and the origin from now on
      return std::nullopt;
    }
    if (done && !refused) return std::move(*done);
    if (done && (refusals++ == kMaxRefusedRetries || (end && Clock::now() >= *end))) return std::move(*done);
    if (!done && ++passed_over == kMaxPassedOver)
      return Result<Response>(request_error(ErrorKind::Transport, false, req.url, "no HTTP/2 connection took the request"));
    skip.push_back(std::move(c));
  }
}

}  // namespace mvx::http::detail
