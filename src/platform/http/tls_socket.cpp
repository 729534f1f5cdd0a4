/*
 * Opens a verified TLS connection to an https origin on a non-blocking socket. tls_connect runs
 * the stages in order: host lookup, TCP connect, TLS setup, then the handshake, and hands back a
 * TlsSocket that owns both the descriptor and the SSL. Its waits are polls on two descriptors, the
 * one it needs and an eventfd that a cancel makes readable, so a cancel or a deadline can end
 * them. TlsContext::make must come first: it builds the SSL_CTX with the trust anchors that every
 * handshake made from it uses.
 */
#include "platform/http/tls_socket.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/http/ca_bundle.h"
#include "platform/http/error_text.h"

namespace mvx::http::detail {

namespace {

// ALPN wire format: each name follows a byte holding its length, so 2 then "h2", 8 then
// "http/1.1", 12 bytes in all. The literal's closing NUL is not part of the list, hence the sizeof
// minus 1 where it is passed on.
constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";

// An eventfd that a cancel of the context makes readable.
struct CancelFd {
  // Stays -1 when the process is out of descriptors; tls_connect tests for that before it
  // registers the callback.
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~CancelFd() {
    if (fd >= 0) ::close(fd);
  }
  // An eventfd takes writes of exactly 8 bytes. Nothing reads the counter back, so the descriptor
  // stays readable and a poll that starts after the cancel returns at once too.
  void signal() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

// A socket BIO that writes with MSG_NOSIGNAL: a peer that closed its end makes the write fail
// with EPIPE instead of raising SIGPIPE in the process (OpenSSL's own socket BIO uses write()).
int bio_write(BIO* bio, const char* data, int len) {
  // A retry flag left from an earlier call would make SSL_get_error report a hard failure as a
  // mere wait.
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data, static_cast<size_t>(len),
                     MSG_NOSIGNAL);
  // The retry flag is what turns a full socket buffer into SSL_ERROR_WANT_WRITE. Without it the
  // handshake loop would take EAGAIN for a broken connection.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// The reading twin of bio_write. A return of 0, the peer's end of stream, passes through with no
// retry flag, so OpenSSL sees an end and not a wait.
int bio_read(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int bio_puts(BIO* bio, const char* text) { return bio_write(bio, text, static_cast<int>(std::strlen(text))); }

// OpenSSL flushes its BIO during the handshake and fails if that does not succeed. Nothing is
// buffered here, so a flush has no work and answers 1; other commands get 0, "not supported".
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  // BIO_read and BIO_write refuse a BIO that is not marked initialised. The descriptor itself is
  // stored later, by tls_connect.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_bio_method() {
  // Built once, on first use, with the thread-safe initialisation of a local static. It is kept
  // for the life of the process because the BIOs made from it point to it; if the allocation
  // fails, the null is kept as well and tls_connect reports it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "mvx socket");
    if (m) {
      BIO_meth_set_write(m, &bio_write);
      BIO_meth_set_read(m, &bio_read);
      BIO_meth_set_puts(m, &bio_puts);
      BIO_meth_set_ctrl(m, &bio_ctrl);
      BIO_meth_set_create(m, &bio_create);
    }
    return m;
  }();
  return method;
}

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<Millis>(Clock::now() - start).count();
}

// Empties the calling thread's OpenSSL error queue, oldest entry first, joined with "; ". A second
// call straight afterwards returns an empty string.
std::string openssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// getaddrinfo cannot be interrupted, so it runs on a detached thread of its own that owns
// everything it touches: the caller waits for it only as long as its limits allow and walks
// away on a cancel or a time-out, and a late answer is freed by the thread when it ends.
struct Lookup {
  std::string host;
  std::string service;
  int done_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Guards done, rc and result. host and service need no lock: they are written before the thread
  // starts and only read after that.
  std::mutex mu;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result) ::freeaddrinfo(result);
    if (done_fd >= 0) ::close(done_fd);
  }
};

// Atomic because it can be replaced while other threads connect. Each lookup loads it once, before
// its thread starts, so a later change does not affect a lookup under way.
std::atomic<LookupFn> g_lookup{&::getaddrinfo};

// NoThread also stands for a lookup whose eventfd could not be created.
enum class LookupEnd { Found, NotFound, Cancelled, TimedOut, NoThread };

struct Resolved {
  // The default is what a failed lookup returns: resolve leaves it untouched when getaddrinfo
  // gives an error or no address.
  LookupEnd end = LookupEnd::NotFound;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs{nullptr, &::freeaddrinfo};
};

// Tries `host` as an address literal first, then starts a Lookup thread and waits on its eventfd
// and on cancel_fd. The wake-ups carry no meaning of their own: each pass of the loop looks again
// at the result, the cancel and the limit, in that order, so an answer that is already there wins
// over a limit that has just passed.
template <typename Cancelled>
Resolved resolve(const std::string& host, int port, int cancel_fd, Cancelled&& is_cancelled,
                 std::optional<Clock::time_point> limit) {
  Resolved out;
  addrinfo numeric{};
  numeric.ai_family = AF_UNSPEC;
  numeric.ai_socktype = SOCK_STREAM;
  numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* literal = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &literal) == 0 && literal) {
    out.addrs.reset(literal);  // an address literal: nothing to look up, nothing that blocks
    out.end = LookupEnd::Found;
    return out;
  }
  auto lookup = std::make_shared<Lookup>();
  if (lookup->done_fd < 0) {
    out.end = LookupEnd::NoThread;
    return out;
  }
  lookup->host = host;
  lookup->service = service;
  try {
    // The lambda's copy of the shared_ptr keeps the Lookup and its eventfd open until the thread
    // ends, even if the caller has long returned.
    std::thread([lookup, fn = g_lookup.load()] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      int rc = fn(lookup->host.c_str(), lookup->service.c_str(), &hints, &found);
      {
        std::lock_guard g(lookup->mu);
        lookup->rc = rc;
        lookup->result = rc == 0 ? found : nullptr;
        lookup->done = true;
      }
      // Written after `done` is set, so a caller woken by it finds the result on its next pass.
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(lookup->done_fd, &one, sizeof one);
    }).detach();
  } catch (const std::system_error&) {
    out.end = LookupEnd::NoThread;
    return out;
  }
  for (;;) {
    {
      std::lock_guard g(lookup->mu);
      if (lookup->done) {
        if (lookup->rc != 0 || lookup->result == nullptr) return out;
        // Leaves null behind, or ~Lookup would free the list a second time.
        out.addrs.reset(std::exchange(lookup->result, nullptr));
        out.end = LookupEnd::Found;
        return out;
      }
    }
    if (is_cancelled()) {
      out.end = LookupEnd::Cancelled;
      return out;
    }
    int wait_ms = 5000;
    if (limit) {
      auto now = Clock::now();
      if (now >= *limit) {
        out.end = LookupEnd::TimedOut;
        return out;
      }
      // Rounded up, so that 0.3 ms left gives a wait of 1 ms and not a busy loop of zero waits.
      // With 12 s left the wait is 5000 ms and the loop comes round again.
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, std::chrono::ceil<Millis>(*limit - now).count()));
    }
    pollfd fds[2] = {{lookup->done_fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    ::poll(fds, 2, std::max(1, wait_ms));
  }
}

}  // namespace

void set_lookup_for_tests(LookupFn fn) { g_lookup = fn ? fn : &::getaddrinfo; }

TlsSocket::~TlsSocket() {
  // The SSL goes first because its BIO still uses the descriptor. That BIO has no destroy
  // callback, so the close here is what releases the socket. No TLS close message is sent.
  if (ssl) SSL_free(ssl);
  if (fd >= 0) ::close(fd);
}

TlsSocket::TlsSocket(TlsSocket&& o) noexcept : fd(o.fd), ssl(o.ssl), alpn(std::move(o.alpn)) {
  // The emptied values make the destructor of the moved-from socket do nothing.
  o.fd = -1;
  o.ssl = nullptr;
}

TlsSocket& TlsSocket::operator=(TlsSocket&& o) noexcept {
  // Without this test a self-move would free the very handles it is about to keep.
  if (this != &o) {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    ssl = std::exchange(o.ssl, nullptr);
    alpn = std::move(o.alpn);
  }
  return *this;
}

Result<std::shared_ptr<TlsContext>> TlsContext::make(const std::optional<std::filesystem::path>& ca_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Error(ErrorKind::Generic, "HTTP client unavailable: cannot set up TLS");
  // From here the shared_ptr owns ctx, so the error returns below free it.
  std::shared_ptr<TlsContext> out(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Partial writes let SSL_write return once some of the data has gone out; the moving buffer mode
  // lets a retry pass the same bytes from another address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Records are read from the socket as many as have arrived at once, not one header and one
  // body per read: an answer relayed in small pieces comes as many small records.
  SSL_CTX_set_read_ahead(ctx, 1);
  // The same trust anchors as the curl path: the CA file and folder curl was built with.
  std::string file, dir;
  if (ca_file) {
    file = ca_file->string();
  } else if (CURL* probe = curl_easy_init()) {
    char* v = nullptr;
    // The string belongs to curl, so it is copied before the handle is cleaned up.
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &v) == CURLE_OK && v) file = v;
    v = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &v) == CURLE_OK && v) dir = v;
    curl_easy_cleanup(probe);
  }
  // The file's certificates are decoded as chains ask for them (ca_bundle.h); a file that
  // is not a plain bundle is loaded whole. The folder is looked up on demand either way.
  const bool on_demand = !file.empty() && add_bundle_on_demand(SSL_CTX_get_cert_store(ctx), file);
  // The file is already served by the store, which leaves just the folder to add.
  if (on_demand) {
    if (!dir.empty() && SSL_CTX_load_verify_locations(ctx, nullptr, dir.c_str()) != 1) {
      ERR_clear_error();
      return Error(ErrorKind::Generic, "HTTP client unavailable: cannot read the CA store")
          .caused_by(Error(ErrorKind::Io, dir));
    }
  } else if (file.empty() && dir.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
      return Error(ErrorKind::Generic, "HTTP client unavailable: no CA store");
  } else if (SSL_CTX_load_verify_locations(ctx, file.empty() ? nullptr : file.c_str(),
                                           dir.empty() ? nullptr : dir.c_str()) != 1) {
    ERR_clear_error();
    return Error(ErrorKind::Generic, "HTTP client unavailable: cannot read the CA store")
        .caused_by(Error(ErrorKind::Io, file.empty() ? dir : file));
  }
  return out;
}

// Each SSL holds its own reference to the SSL_CTX, so an open TlsSocket can outlive this object.
TlsContext::~TlsContext() { SSL_CTX_free(m_ctx); }

Result<TlsSocket> tls_connect(const Context& ctx, const TlsContext& tls, const std::string& url, const std::string& host,
                              int port, std::optional<Clock::time_point> connect_end,
                              std::optional<Clock::time_point> end) {
  const auto start = Clock::now();
  auto fail = [&](std::string detail) { return request_error(ErrorKind::Transport, false, url, detail); };
  auto aborted = [&] {
    return with_context(cancelled_error(),
                        Error(ErrorKind::Generic, fmt::format("request for url ({}) aborted", display_url(url))));
  };
  CancelFd cancel;
  if (cancel.fd < 0) return Error(ErrorKind::Generic, "HTTP client unavailable: cannot create a transfer");
  std::atomic<bool> cancelled{false};
  // The callback refers to `cancelled` and `cancel`; `guard` is declared after both and so is
  // destroyed before them. The flag is set before the signal, so a woken wait finds it set.
  auto guard = ctx.on_cancel([&] {
    cancelled = true;
    cancel.signal();
  });

  // Waits for `events` on fd; an error when a time limit passes or the context is cancelled.
  auto wait_for = [&](int fd, short events) -> Status {
    for (;;) {
      if (cancelled || ctx.cancelled()) return aborted();
      auto now = Clock::now();
      std::optional<Clock::time_point> limit = end;
      // The nearer limit applies and also picks the message: connect_end at 10 s with end at 30 s
      // gives "Connection timed out", the reverse gives "Operation timed out".
      bool connecting = connect_end && (!end || *connect_end < *end);
      if (connecting) limit = connect_end;
      int wait_ms = 5000;
      if (limit) {
        if (now >= *limit)
          return with_context(timeout_error(),
                              fail(connecting ? fmt::format("Connection timed out after {} milliseconds", ms_since(start))
                                              : fmt::format("Operation timed out after {} milliseconds with 0 bytes received",
                                                            ms_since(start))));
        wait_ms = static_cast<int>(std::min<long long>(
            wait_ms, std::chrono::ceil<Millis>(*limit - now).count()));
      }
      pollfd fds[2] = {{fd, events, 0}, {cancel.fd, POLLIN, 0}};
      int n = ::poll(fds, 2, std::max(1, wait_ms));
      if (n < 0 && errno != EINTR) return fail(fmt::format("poll failed: {}", std::strerror(errno)));
      // Any event counts, POLLERR and POLLHUP included: the caller's next call on the socket finds
      // out what went wrong. A wake-up by the cancel eventfd alone goes round to the test at the
      // top.
      if (n > 0 && fds[0].revents) return {};
    }
  };

  std::string bare = host;
  // "[::1]" becomes "::1", the form getaddrinfo and inet_pton accept.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  std::optional<Clock::time_point> lookup_end = end;
  if (connect_end && (!end || *connect_end < *end)) lookup_end = connect_end;
  auto resolved = resolve(bare, port, cancel.fd, [&] { return cancelled || ctx.cancelled(); }, lookup_end);
  if (resolved.end != LookupEnd::Found) {
    switch (resolved.end) {
      case LookupEnd::Cancelled:
        return aborted();
      case LookupEnd::TimedOut:
        return with_context(timeout_error(),
                            fail(fmt::format("Resolving timed out after {} milliseconds", ms_since(start))));
      case LookupEnd::NoThread:
        return Error(ErrorKind::Generic, "HTTP client unavailable: cannot start a host name lookup");
      case LookupEnd::NotFound:
      case LookupEnd::Found:
        break;
    }
    return fail(fmt::format("Could not resolve host: {}", bare));
  }
  addrinfo* found = resolved.addrs.get();

  TlsSocket sock;
  int last_errno = ECONNREFUSED;
  // Addresses are tried one after another in the resolver's order. A refused one leads to the
  // next, but a time-out or cancel ends the whole connect, since the limits cover all attempts
  // together.
  for (addrinfo* a = found; a != nullptr && sock.fd < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (auto st = wait_for(fd, POLLOUT); !st.ok()) {
        ::close(fd);
        return std::move(st).error();
      }
      // Writable means just that the attempt has ended; SO_ERROR tells how. It is copied to errno
      // so that the test below treats late and immediate failures alike.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      last_errno = errno;
      ::close(fd);
      continue;
    }
    sock.fd = fd;
  }
  if (sock.fd < 0)
    return fail(fmt::format("Failed to connect to {} port {} after {} ms: {}", bare, port, ms_since(start),
                            last_errno == ECONNREFUSED ? "Couldn't connect to server" : std::strerror(last_errno)));
  int on = 1;
  ::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(sock.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);

  sock.ssl = SSL_new(tls.get());
  if (sock.ssl == nullptr) return Error(ErrorKind::Generic, "HTTP client unavailable: cannot set up TLS");
  const BIO_METHOD* method = socket_bio_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio == nullptr) return Error(ErrorKind::Generic, "HTTP client unavailable: cannot set up TLS");
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(sock.fd)));
  SSL_set_bio(sock.ssl, bio, bio);  // the SSL owns it from here
  SSL_set_alpn_protos(sock.ssl, kAlpn, sizeof kAlpn - 1);
  in6_addr ip6;
  in_addr ip4;
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // host names only.
  const bool is_ip = ::inet_pton(AF_INET, bare.c_str(), &ip4) == 1 || ::inet_pton(AF_INET6, bare.c_str(), &ip6) == 1;
  // The name check as curl's: no partial wildcards ("f*.example" matches nothing). A check
  // that cannot be set up fails the connect rather than leaving the name unchecked.
  bool named = false;
  if (is_ip) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(sock.ssl), bare.c_str()) == 1;
  } else {
    SSL_set_hostflags(sock.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set_tlsext_host_name(sock.ssl, bare.c_str()) == 1 && SSL_set1_host(sock.ssl, bare.c_str()) == 1;
  }
  if (!named) {
    std::string why = openssl_errors();
    return fail(fmt::format("SSL: cannot check the certificate against '{}'{}{}", bare, why.empty() ? "" : ": ", why));
  }
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry could distort its
    // verdict on this call.
    ERR_clear_error();
    int rc = SSL_connect(sock.ssl);
    if (rc == 1) break;
    int err = SSL_get_error(sock.ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto st = wait_for(sock.fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !st.ok())
        return std::move(st).error();
      continue;
    }
    // A certificate problem is reported ahead of the error queue, whose text would say little more
    // than that verification failed.
    long verify = SSL_get_verify_result(sock.ssl);
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
      return fail(fmt::format("SSL: no alternative certificate subject name matches target host name '{}'", bare));
    if (verify != X509_V_OK)
      return fail(fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verify)));
    std::string why = openssl_errors();
    return fail(fmt::format("OpenSSL SSL_connect: {} in connection to {}:{}",
                            why.empty() ? (err == SSL_ERROR_SYSCALL ? "SSL_ERROR_SYSCALL" : "handshake failed") : why,
                            bare, port));
  }
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(sock.ssl, &proto, &proto_len);
  // The name points into the SSL's memory and has no closing NUL, so it is copied by length.
  if (proto) sock.alpn.assign(reinterpret_cast<const char*>(proto), proto_len);
  return sock;
}

}  // namespace mvx::http::detail
