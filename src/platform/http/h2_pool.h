// The HTTP/2 side of a Client: one or more HTTP/2 connections per https origin, opened on
// demand and shared by the requests of every thread, and the memory of origins that are
// curl's: those whose TLS handshake picked HTTP/1.1 and those whose first SETTINGS allow no
// stream (MAX_CONCURRENT_STREAMS 0). They, and every request this path does not take, go to
// curl; so does a request while the origin's connections allow no stream for now (a limit
// lowered to 0 later), without the origin being remembered. A stream the server did not
// process (REFUSED_STREAM, or above a GOAWAY's last stream) is sent again on a connection
// that has not refused it, or a new one, at most twice, within the request's deadline.
// Internal to src/platform/http.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/h2_connection.h"
#include "platform/http/http.h"
#include "platform/http/tls_socket.h"
#include "platform/http/url.h"

namespace mvx::http::detail {

// Kept free after a body read into memory whose length was announced, on both paths: a JSON
// reader's padding, so that it parses the body where it lies.
inline constexpr size_t kBodySpareBytes = 64;

// Where the body of an answer goes: memory (no file, no sink), a file, or a callback.
struct BodyTarget {
  FILE* file = nullptr;
  const std::function<void(uint64_t, uint64_t)>* progress = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;
};

class H2Pool {
 public:
  explicit H2Pool(const ClientOptions& options);
  ~H2Pool();  // closes every connection and joins their threads
  H2Pool(const H2Pool&) = delete;
  H2Pool& operator=(const H2Pool&) = delete;

  // The request over HTTP/2, or nothing when it is curl's to serve: not https, follows
  // redirects, user info in the URL, a host name that has no ASCII (punycode) form, a proxy
  // configured, or the origin is curl's.
  // The request was checked already (method, header names and values, bearer).
  std::optional<Result<Response>> perform(const Context& ctx, const Request& req, const BodyTarget& target);

  // Open connections to `origin` ("host:port"), for tests and diagnostics.
  size_t connections(const std::string& origin);

 private:
  // A connection to the origin with room for a stream, other than those in `skip`, a new one
  // when none has; nothing when the origin is curl's, or when its connections hold new
  // streams back for now (a limit of 0 after their first SETTINGS).
  // `host` is the ASCII form of the URL's host.
  std::optional<Result<std::shared_ptr<H2Connection>>> connection_for(const Context& ctx, const Request& req,
                                                                      const std::string& host, int port,
                                                                      std::optional<Clock::time_point> end,
                                                                      const std::vector<std::shared_ptr<H2Connection>>& skip);
  // Serves the origin by curl from now on.
  void hand_to_curl(const std::string& origin);
  // `refused`: the server did not process the stream and nothing of an answer came, so the
  // request may go again.
  Result<Response> transfer(const Context& ctx, const Request& req, H2Connection& conn,
                            const std::shared_ptr<H2Stream>& stream, std::optional<Clock::time_point> end,
                            Clock::time_point start, const BodyTarget& target, bool& refused);

  ClientOptions m_options;
  std::mutex m_mu;
  std::shared_ptr<TlsContext> m_tls;
  std::optional<Error> m_tls_error;
  std::map<std::string, std::vector<std::shared_ptr<H2Connection>>> m_conns;
  std::set<std::string> m_curl_origins;  // picked HTTP/1.1, or allow no HTTP/2 stream
  // One handshake at a time per origin: requests that start together share its connection.
  std::map<std::string, std::shared_ptr<std::timed_mutex>> m_connecting;
};

// Whether curl would send this request through a proxy named in the environment.
bool proxy_configured();

}  // namespace mvx::http::detail
