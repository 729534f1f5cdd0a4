// A TCP connection to an https origin with TLS on it, for the HTTP/2 path: connected and
// handshaken without blocking past a deadline or a cancel, verified exactly as curl verifies
// (TLS 1.2 or newer, the CA store curl uses, the host name or IP address checked against the
// certificate, partial wildcards refused), offering ALPN "h2" and "http/1.1". The host is
// the ASCII (punycode) form of the name. Internal to src/platform/http.
#pragma once

#include <netdb.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::http::detail {

struct TlsSocket {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string alpn;  // the protocol the server picked, empty when it picked none

  TlsSocket() = default;
  ~TlsSocket();
  TlsSocket(TlsSocket&& o) noexcept;
  TlsSocket& operator=(TlsSocket&& o) noexcept;
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
};

// The TLS settings shared by the connections of one client.
class TlsContext {
 public:
  // `ca_file`: trust anchors in place of curl's CA store.
  static Result<std::shared_ptr<TlsContext>> make(const std::optional<std::filesystem::path>& ca_file);
  ~TlsContext();
  SSL_CTX* get() const { return m_ctx; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : m_ctx(ctx) {}
  SSL_CTX* m_ctx = nullptr;
};

// Connects to `host` (IPv6 in brackets) and `port`, ending with the request's error for `url`
// when the lookup, the connection or the handshake fails, `connect_end` or `end` passes, or
// `ctx` is cancelled (also while the host name is being looked up). The socket is left
// non-blocking.
Result<TlsSocket> tls_connect(const Context& ctx, const TlsContext& tls, const std::string& url, const std::string& host,
                              int port, std::optional<Clock::time_point> connect_end,
                              std::optional<Clock::time_point> end);

// The host name lookup tls_connect uses (getaddrinfo's signature); tests put one in that
// answers late or never. nullptr restores getaddrinfo.
using LookupFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
void set_lookup_for_tests(LookupFn fn);

}  // namespace mvx::http::detail
