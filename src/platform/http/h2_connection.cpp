#include "platform/http/h2_connection.h"

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace mvx::http::detail {

namespace {

constexpr int32_t kStreamWindow = 1 << 20;       // body a stream may hold before its reader takes it
constexpr int32_t kConnectionWindow = 16 << 20;  // handed back as bytes arrive
constexpr size_t kWriteBatch = 64 * 1024;
// Reading: at most kReadPerTurn bytes before timers and writes get their turn, handed to
// nghttp2 in slices of kRecvSlice; once kFramesPerFlush frames were read, what nghttp2 queued
// in answer is written before the next slice (its flood guard closes a connection that holds
// a thousand unsent ACKs).
constexpr size_t kReadPerTurn = 256 * 1024;
constexpr size_t kRecvSlice = 1024;
constexpr size_t kFramesPerFlush = 128;

// SSL_get_error reads the thread's error queue, which must be empty before each call; emptying
// an empty queue is not free, and the read loop asks for every record.
void clear_tls_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

std::string tls_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return errno ? std::strerror(errno) : "connection reset";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

struct Callbacks {
  static H2Connection* self(void* ud) { return static_cast<H2Connection*>(ud); }

  static H2Stream* stream_of(nghttp2_session* session, int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    if (self(ud)->m_dead || frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* s = stream_of(session, frame->hd.stream_id);
    if (s == nullptr) return 0;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > kMaxHeaderListBytes) {
      // The stream is reset (INTERNAL_ERROR); nothing of its head is kept.
      s->head_refused = fmt::format("response header list too large (more than {} bytes)", kMaxHeaderListBytes);
      s->headers = Headers();
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (s->head_done) return 0;  // trailers are not kept
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    s->last_activity = Clock::now();
    s->touched = true;
    if (n == ":status") {
      s->headers.clear();  // a new head: an interim (1xx) answer came before
      s->status = std::strtol(std::string(v).c_str(), nullptr, 10);
    } else if (!n.starts_with(':')) {
      s->headers.emplace_back(std::string(n), std::string(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    H2Connection* c = self(ud);
    if (c->m_dead) return 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        if (H2Stream* s = stream_of(session, frame->hd.stream_id)) {
          if (frame->hd.type == NGHTTP2_HEADERS && !s->head_done && s->status >= 200) s->head_done = true;
          if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->remote_ended = true;
          // A head is a sign of life of the stream; a DATA frame only by its bytes (counted as
          // they arrive), so empty ones do not keep a stalled answer alive.
          if (frame->hd.type == NGHTTP2_HEADERS) s->last_activity = Clock::now();
          s->touched = true;
        }
        break;
      case NGHTTP2_PING:
        // Only the ACK of the last PING answers it; that of an earlier one is a sign of life
        // like any frame. One whose payload no PING of ours carried answers nothing we asked
        // (a replay, a confused middlebox) and is not taken as a sign of life.
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
          uint64_t seq = 0;
          std::memcpy(&seq, frame->ping.opaque_data, sizeof seq);
          if (seq == c->m_ping_opaque && c->m_ping_sent) c->m_ping_sent.reset();
          if (seq == 0 || seq > c->m_ping_opaque) c->m_last_frame = c->m_frame_before;
        }
        break;
      case NGHTTP2_SETTINGS:
        // What the origin wants is in the first SETTINGS of a connection; a limit of 0 later
        // is a pause of this connection (nghttp2 holds new streams back meanwhile).
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) break;
        if (!c->m_settings_seen)
          for (size_t i = 0; i < frame->settings.niv; ++i)
            if (frame->settings.iv[i].settings_id == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS)
              c->m_peer_takes_none = frame->settings.iv[i].value == 0;
        c->m_settings_seen = true;
        if (nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 0)
          c->refuse_held_back();
        break;
      case NGHTTP2_GOAWAY:
        c->m_draining = true;
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    H2Connection* c = self(ud);
    if (c->m_dead) return 0;
    c->m_pending_consume += len;
    if (H2Stream* s = stream_of(session, id)) {
      s->data.append(reinterpret_cast<const char*>(data), len);
      s->received += len;
      s->last_activity = Clock::now();
      s->touched = true;
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    H2Connection* c = self(ud);
    if (c->m_dead) return 0;
    auto it = c->m_streams.find(id);
    if (it == c->m_streams.end()) return 0;
    c->close_stream(it, code == 0 ? static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR) : code);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if (frame->hd.type == NGHTTP2_HEADERS)
      if (H2Stream* s = stream_of(session, frame->hd.stream_id)) s->head_sent = true;
    return 0;
  }

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd*, void* ud) {
    H2Connection* c = self(ud);
    c->m_frame_before = c->m_last_frame;
    c->m_last_frame = Clock::now();
    ++c->m_frames_unflushed;
    return 0;
  }

  static ssize_t read_upload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    if (s->upload_dropped) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = std::min(length, s->upload.size() - s->uploaded);
    if (n > 0) std::memcpy(buf, s->upload.data() + s->uploaded, n);
    s->uploaded += n;
    s->last_activity = Clock::now();
    if (s->uploaded == s->upload.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Connection::H2Connection(TlsSocket socket, H2Settings settings)
    : m_socket(std::move(socket)), m_settings(std::move(settings)) {}

Result<std::shared_ptr<H2Connection>> H2Connection::start(TlsSocket socket, H2Settings settings) {
  std::shared_ptr<H2Connection> c(new H2Connection(std::move(socket), std::move(settings)));
  auto unavailable = [] { return Error(ErrorKind::Generic, "HTTP client unavailable: cannot set up HTTP/2"); };
  c->m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c->m_wake < 0) return unavailable();
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return unavailable();
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &Callbacks::on_begin_frame);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::on_frame_send);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_client_new2(&c->m_session, cbs, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return unavailable();
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
                                 {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderListBytes)}};
  nghttp2_submit_settings(c->m_session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(c->m_session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  const auto now = Clock::now();
  c->m_last_frame = now;
  c->m_ping_floor = now;
  c->m_idle_since = now;
  c->m_thread = std::thread([raw = c.get()] { raw->run(); });
  return c;
}

H2Connection::~H2Connection() {
  {
    std::lock_guard g(mu);
    m_stop = true;
  }
  wake();
  if (m_thread.joinable()) m_thread.join();
  if (m_session) nghttp2_session_del(m_session);
  if (m_wake >= 0) ::close(m_wake);
}

void H2Connection::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(m_wake, &one, sizeof one);
}

bool H2Connection::accepts_streams() {
  std::lock_guard g(mu);
  if (m_dead || m_draining || m_stop || m_session == nullptr) return false;
  return m_streams.size() <
         nghttp2_session_get_remote_settings(m_session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

size_t H2Connection::open_streams() {
  std::lock_guard g(mu);
  return m_streams.size();
}

bool H2Connection::dead() {
  std::lock_guard g(mu);
  return m_dead;
}

bool H2Connection::paused() {
  std::lock_guard g(mu);
  if (m_dead || m_draining || m_stop || m_session == nullptr || m_peer_takes_none) return false;
  return nghttp2_session_get_remote_settings(m_session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 0;
}

bool H2Connection::peer_takes_no_streams() {
  std::lock_guard g(mu);
  return m_peer_takes_none;  // kept after the connection closed: it says what the origin wants
}

std::shared_ptr<H2Stream> H2Connection::open(const std::vector<Header>& headers, std::optional<std::string_view> body) {
  std::lock_guard g(mu);
  if (m_dead || m_draining || m_stop || m_session == nullptr) return nullptr;
  if (m_streams.size() >= nghttp2_session_get_remote_settings(m_session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS))
    return nullptr;
  auto s = std::make_shared<H2Stream>();
  std::vector<nghttp2_nv> nv;
  nv.reserve(headers.size());
  for (const auto& h : headers)
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(h.name.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(h.value.data())), h.name.size(), h.value.size(),
                  static_cast<uint8_t>(h.sensitive ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE)});
  nghttp2_data_provider provider{};
  if (body) {
    s->upload = *body;
    provider.source.ptr = s.get();
    provider.read_callback = &Callbacks::read_upload;
  }
  int32_t id = nghttp2_submit_request(m_session, nullptr, nv.data(), nv.size(), body ? &provider : nullptr, s.get());
  if (id < 0) return nullptr;
  s->id = id;
  m_streams[id] = s;
  wake();
  return s;
}

void H2Connection::consumed(const std::shared_ptr<H2Stream>& stream, size_t n) {
  if (m_dead || m_session == nullptr || stream->closed || n == 0) return;
  nghttp2_session_consume_stream(m_session, stream->id, n);
  // nghttp2 queues a WINDOW_UPDATE once half the window is taken; only then has the I/O
  // thread something to send (a wake per piece taken would cost it a turn per piece).
  if (nghttp2_session_want_write(m_session)) wake();
}

void H2Connection::reset(const std::shared_ptr<H2Stream>& stream) {
  stream->upload_dropped = true;  // the caller's body may be gone once it returns
  if (m_dead || m_session == nullptr || stream->closed || stream->reset_submitted) return;
  // Once only: the first reset of a stream nghttp2 still holds drops its HEADERS, and a second
  // one would go out as an RST_STREAM for a stream the peer never saw.
  stream->reset_submitted = true;
  nghttp2_submit_rst_stream(m_session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
  wake();
}

void H2Connection::fail_all(const std::string& why) {
  m_dead = true;
  m_fail_text = why;
  for (auto& [id, s] : m_streams) {
    s->closed = true;
    s->failure = why;
    s->cv.notify_all();
  }
  m_streams.clear();
}

void H2Connection::refuse_held_back() {
  // A request whose HEADERS nghttp2 still holds when the peer's limit falls to 0 would wait
  // for the limit to rise, or for its deadline. It was not sent: it is taken back (the reset
  // drops the queued HEADERS) and ends as a refused stream, which the caller may send again.
  for (auto it = m_streams.begin(); it != m_streams.end();) {
    if (it->second->head_sent) {
      ++it;
      continue;
    }
    reset(it->second);
    it = close_stream(it, NGHTTP2_REFUSED_STREAM);
  }
}

H2Connection::StreamMap::iterator H2Connection::close_stream(StreamMap::iterator it, uint32_t code) {
  H2Stream& s = *it->second;
  s.closed = true;
  if (!s.remote_ended) s.reset_code = code;
  s.cv.notify_all();
  it = m_streams.erase(it);
  if (m_streams.empty()) m_idle_since = Clock::now();
  return it;
}

void H2Connection::notify_touched() {
  for (auto& [id, s] : m_streams)
    if (s->touched) {
      s->touched = false;
      s->cv.notify_all();
    }
}

bool H2Connection::flush() {
  for (;;) {
    while (m_out.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(m_session, &data);
      if (n < 0) {
        m_fail_text = fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(n)));
        return false;
      }
      if (n == 0) break;
      m_out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (m_out.empty()) return true;
    clear_tls_errors();
    errno = 0;
    int w = SSL_write(m_socket.ssl, m_out.data(), static_cast<int>(m_out.size()));
    if (w > 0) {
      m_out.erase(0, static_cast<size_t>(w));
      continue;
    }
    int e = SSL_get_error(m_socket.ssl, w);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return true;
    m_fail_text = "connection closed: " + tls_error_text();
    return false;
  }
}

bool H2Connection::read_some() {
  char buf[16384];
  size_t taken = 0;
  m_read_more = false;
  for (;;) {
    if (taken >= kReadPerTurn) {
      m_read_more = true;  // the rest waits for the next turn, after timers and writes
      break;
    }
    clear_tls_errors();
    errno = 0;
    int r = SSL_read(m_socket.ssl, buf, sizeof buf);
    if (r > 0) {
      taken += static_cast<size_t>(r);
      for (size_t at = 0; at < static_cast<size_t>(r); at += kRecvSlice) {
        const size_t len = std::min(kRecvSlice, static_cast<size_t>(r) - at);
        ssize_t rv = nghttp2_session_mem_recv(m_session, reinterpret_cast<const uint8_t*>(buf) + at, len);
        if (rv < 0) {
          m_fail_text = fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(rv)));
          return false;
        }
        if (m_dead) return false;
        if (m_frames_unflushed >= kFramesPerFlush) {
          m_frames_unflushed = 0;
          if (!flush()) return false;
        }
      }
      continue;
    }
    int e = SSL_get_error(m_socket.ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
    m_fail_text = e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)
                      ? "connection closed by the server"
                      : "connection closed: " + tls_error_text();
    return false;
  }
  if (SSL_pending(m_socket.ssl) > 0) m_read_more = true;
  if (m_pending_consume > 0) {
    nghttp2_session_consume_connection(m_session, m_pending_consume);
    m_pending_consume = 0;
  }
  notify_touched();
  return true;
}

void H2Connection::run() {
  const auto& ka = m_settings.keepalive;
  std::unique_lock lk(mu);
  std::string why;
  while (!m_stop) {
    if (!flush()) {
      why = m_fail_text;
      break;
    }
    const auto now = Clock::now();
    // The PING is unanswered while no frame at all arrived after it; any frame since shows
    // the peer alive, and the next PING waits an interval past the last frame read.
    const bool awaiting = m_ping_sent && m_last_frame < *m_ping_sent;
    if (awaiting && now - *m_ping_sent >= ka.timeout) {
      why = fmt::format("connection closed after an unanswered keep-alive ping ({} ms)", ka.timeout.count());
      std::fprintf(stderr, "[http] HTTP/2 connection to %s closed after an unanswered keep-alive ping (%lld ms, %zu open streams)\n",
                   m_settings.origin.c_str(), static_cast<long long>(ka.timeout.count()), m_streams.size());
      break;
    }
    const bool pinging = ka.while_idle || !m_streams.empty();
    if (!pinging) m_ping_floor = now;  // the first PING comes an interval into the next stream
    const auto ping_due = std::max(m_last_frame, m_ping_floor) + ka.interval;
    if (pinging && !awaiting && now >= ping_due) {
      uint8_t opaque[8];
      ++m_ping_opaque;
      std::memcpy(opaque, &m_ping_opaque, sizeof opaque);
      nghttp2_submit_ping(m_session, NGHTTP2_FLAG_NONE, opaque);
      m_ping_sent = now;
      continue;
    }
    if (m_streams.empty() && (now - m_idle_since >= ka.idle_close || m_draining)) {
      const bool by_peer = m_draining;
      m_draining = true;
      nghttp2_session_terminate_session(m_session, NGHTTP2_NO_ERROR);
      flush();
      why = by_peer ? "connection closed by the server (GOAWAY)" : "idle connection closed";
      break;
    }
    if (!nghttp2_session_want_read(m_session) && !nghttp2_session_want_write(m_session) && m_out.empty()) {
      why = "connection closed by the server";
      break;
    }
    Clock::time_point until = now + std::chrono::seconds(60);
    if (pinging) until = std::min(until, awaiting ? *m_ping_sent + ka.timeout : ping_due);
    if (m_streams.empty()) until = std::min(until, m_idle_since + ka.idle_close);
    const int wait_ms =
        m_read_more ? 0 : static_cast<int>(std::max<int64_t>(1, std::chrono::ceil<Millis>(until - now).count()));
    pollfd fds[2] = {{m_socket.fd, static_cast<short>(POLLIN | (m_out.empty() ? 0 : POLLOUT)), 0},
                     {m_wake, POLLIN, 0}};
    lk.unlock();
    int n = ::poll(fds, 2, wait_ms);
    lk.lock();
    if (n < 0 && errno != EINTR) {
      why = fmt::format("connection closed: poll failed: {}", std::strerror(errno));
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(m_wake, &v, sizeof v);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) || m_read_more) {
      if (!read_some()) {
        why = m_fail_text;
        break;
      }
    }
  }
  if (why.empty()) why = "connection closed";
  fail_all(why);
  nghttp2_session_del(m_session);
  m_session = nullptr;
  m_socket = TlsSocket();
}

}  // namespace mvx::http::detail
