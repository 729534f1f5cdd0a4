// HTTP client over libcurl (and, when ClientOptions::http2_keepalive asks, over nghttp2 for
// https origins that speak HTTP/2): per-request time-outs, cancellation through the Context (the
// transfer is aborted, not just abandoned), JSON and form bodies, streaming to a file, TLS 1.2
// or newer. The bearer token is attached as a header that never appears in any log line.
// Every body read into memory is bounded: bytes are counted after content decoding (gzip,
// deflate, br), so a small compressed answer cannot swell into gigabytes.
//
// Errors: a transport failure (connect, TLS, DNS) is ErrorKind::Transport; an answer outside
// 2xx is ErrorKind::Http with http_status, body and the Matrix errcode when the body is a
// standard Matrix error; a passed deadline is Timeout, a cancelled context Cancelled. Each
// error's message is the display text and its cause chain carries the underlying reasons.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::http {

using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> bearer;   // sent as "Authorization: Bearer …"; never logged
  std::optional<std::string> body;
  // Instead of `body` (used when it is unset): bytes the caller keeps alive for the whole call,
  // read in place, so that a large upload is not copied on its way.
  std::optional<std::string_view> body_view;
  std::optional<std::chrono::milliseconds> timeout;  // whole request; the Context deadline also applies
  bool fail_on_status = true;          // answers outside 2xx become ErrorKind::Http errors
  // Redirects are not followed unless asked; when they are, at most 5, never from https to
  // http, and curl drops the Authorization header when the host changes.
  bool follow_redirects = false;
  // Aborts with ErrorKind::Timeout once no byte has arrived for this long (stalled peers on
  // long transfers); unset: only `timeout` and the Context deadline apply.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Largest body accepted, in bytes after content decoding. For send() and the JSON helpers
  // unset means ClientOptions::max_body_bytes; for stream_to_file it bounds the file and unset
  // means no bound (an error answer's body kept in memory is always bounded). A longer body
  // aborts the transfer with a "response body too large" error and nothing of it is returned;
  // in memory, an announced length past the bound (of a body without content coding) aborts
  // it before a byte is kept. body_too_large() reads such an error.
  std::optional<uint64_t> max_body_bytes;

  // The bytes that go as the body: `body`, else `body_view`.
  std::optional<std::string_view> body_bytes() const { return body ? std::optional<std::string_view>(*body) : body_view; }
};

// Default bound of a body read into memory.
inline constexpr uint64_t kDefaultMaxBodyBytes = 32ull * 1024 * 1024;

struct Response {
  long status = 0;
  Headers headers;                     // lower-cased names
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  Result<Json> json() const;           // parse the body as JSON
};

// HTTP/2 keep-alive of https connections. With it, an https request goes over HTTP/2 when the
// origin's TLS handshake picks "h2" (an origin that picks HTTP/1.1, or whose first SETTINGS
// allow no stream, is remembered and served by curl; while its open connections allow none for
// now, curl serves the request alone); http:// URLs, requests that follow redirects or
// carry user info in the URL, and any request while a proxy is configured in the environment
// go through curl as without it. On HTTP/2 every frame received is a sign of life: a PING goes
// out on an open connection once `interval` has passed since the last frame read (also while
// it carries no stream, when `while_idle`), and when `timeout` passes after a PING without any
// frame at all the connection is closed and every request on it fails at once
// (ErrorKind::Transport). A silent connection thus fails its requests within interval +
// timeout of its last frame, while one that is slow but moving is left alone. A connection
// without a stream for `idle_close` is closed. Requests of many threads share one connection
// per origin; a request the server did not process (REFUSED_STREAM, or above a GOAWAY's last
// stream) goes again on a connection that has not refused it, or a new one, at most twice,
// within its deadline. As on the curl path, bodies read into memory (send() and the helpers)
// are asked for in a content coding and decoded (gzip, deflate, br; curl also offers zstd), at
// most 5 codings an answer; a coded body that ends before its coding does, or that goes on
// after it, is a Transport error; streamed bodies are not decoded. An answer's header list is bounded at 128 KiB (names, values and
// 32 bytes a field).
struct Http2KeepAlive {
  std::chrono::milliseconds interval = std::chrono::seconds(15);
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  bool while_idle = true;
  std::chrono::milliseconds idle_close = std::chrono::seconds(90);
};

struct ClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout = std::chrono::seconds(10);
  std::string user_agent = "Morvex";
  // Idle connections kept for reuse across requests (per client); 0 disables reuse.
  size_t max_idle_connections = 8;
  // Off by default: every request goes through curl, over one connection per transfer.
  std::optional<Http2KeepAlive> http2_keepalive = std::nullopt;
  // Trust anchors in place of the system's CA store (PEM file), for test servers with a CA
  // of their own; unset in the product.
  std::optional<std::filesystem::path> ca_file = std::nullopt;
  // Bound of a body read into memory when the request sets none (bytes after decoding).
  uint64_t max_body_bytes = kDefaultMaxBodyBytes;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  Result<Response> send(const Context& ctx, const Request& request) const;

  // The JSON and form helpers read at most `max_body_bytes` (unset: the client's bound).
  Result<Json> get_json(const Context& ctx, const std::string& url,
                        std::optional<std::string> bearer = std::nullopt,
                        std::optional<uint64_t> max_body_bytes = std::nullopt) const;
  Result<Json> post_json(const Context& ctx, const std::string& url, const Json& body,
                         std::optional<std::string> bearer = std::nullopt,
                         std::optional<uint64_t> max_body_bytes = std::nullopt) const;
  Result<Response> post_form(const Context& ctx, const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& fields,
                             std::optional<uint64_t> max_body_bytes = std::nullopt) const;

  // Hands the body of a 2xx answer to `on_data` piece by piece, in arrival order, without
  // content decoding; returning false ends the transfer, and the call then answers the status
  // and headers as if the body had ended. The body of an answer outside 2xx is not read: the
  // transfer ends at its head (an Http error, or with fail_on_status off the status and an
  // empty body). `max_body_bytes` bounds the bytes handed over (unset: no bound), and
  // `stall_timeout` suits a long stream better than a whole `timeout`. An exception thrown by
  // `on_data` ends the transfer with an error.
  Result<Response> stream(const Context& ctx, const Request& request,
                          const std::function<bool(std::string_view)>& on_data) const;

  // Streams the answer's body into `path` (written as it arrives); returns the status and
  // headers with an empty body. A failed or cancelled transfer leaves no partial file behind.
  // `progress` (optional) receives bytes received so far and the total when known (0 if not).
  Result<Response> stream_to_file(const Context& ctx, const Request& request,
                                  const std::filesystem::path& path,
                                  std::function<void(uint64_t, uint64_t)> progress = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// What a "response body too large" error tells: the status of the answer whose body passed
// the bound, the bound, and the announced length when that alone ended the read. Nothing for
// any other error.
struct BodyTooLarge {
  long status = 0;
  uint64_t limit = 0;
  std::optional<uint64_t> announced;
};
std::optional<BodyTooLarge> body_too_large(const Error& error);

// Percent-encodes form fields as application/x-www-form-urlencoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace mvx::http
