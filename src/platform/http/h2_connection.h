// One HTTP/2 connection (nghttp2 over a TlsSocket) and the streams of the requests on it.
// Its own I/O thread reads and writes the socket, answers the peer's PINGs, and keeps the
// connection alive: every frame received is a sign of life, a keep-alive PING goes out once
// `interval` has passed since the last frame read, and the connection is closed when
// `timeout` passes after a PING without any frame at all (an ACK waiting behind a deep queue
// of DATA does not kill a transfer that is still moving). It also closes when the connection
// has carried no stream for the idle time, or when the peer sent GOAWAY and its last stream
// ended. It reads a bounded amount per turn and writes what nghttp2 queued (PING and SETTINGS
// ACKs) between slices of it, so a burst of control frames is answered as it is read. The
// callers' threads wait on their own stream's condition variable, woken once per turn of
// reading that changed the stream (not by every frame of every stream), and take the received
// body from there; the stream's flow-control window reopens only as a caller
// takes its data, so a slow reader holds at most one window of body in memory.
// Internal to src/platform/http.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/tls_socket.h"

struct nghttp2_session;

namespace mvx::http::detail {

// Bound of an answer's header fields per stream (interim heads and trailers included), each
// counted as its name, its value and 32 bytes, as SETTINGS_MAX_HEADER_LIST_SIZE counts them;
// about what curl accepts over HTTP/2 (128 KiB of "name: value" lines). Advertised to the
// peer; a longer list fails the request.
inline constexpr size_t kMaxHeaderListBytes = 128 * 1024;

// A stream's state; guarded by its connection's mutex.
struct H2Stream {
  int32_t id = -1;
  // The request body: the caller's bytes, read in place (the caller waits for the stream, and
  // reset() lets go of them before the caller may return).
  std::string_view upload;
  bool upload_dropped = false;
  size_t uploaded = 0;
  size_t header_bytes = 0;  // counted against kMaxHeaderListBytes
  bool head_sent = false;   // its HEADERS went out (nghttp2 holds them while the peer allows no stream)
  bool reset_submitted = false;  // RST_STREAM asked for once (a second one for a stream whose
                                 // HEADERS never went out would reach the peer, which fails the connection)
  std::optional<std::string> head_refused;  // the answer's header list passed its bound
  long status = 0;         // of the final (non-1xx) answer
  Headers headers;         // lower-cased names
  bool head_done = false;  // the final answer's head arrived
  std::string data;        // received body bytes not yet taken by the caller
  uint64_t received = 0;   // body bytes received in all
  bool remote_ended = false;  // END_STREAM arrived
  bool closed = false;
  uint32_t reset_code = 0;    // the RST_STREAM / GOAWAY code when closed without END_STREAM
  std::optional<std::string> failure;  // the connection failed: why
  Clock::time_point last_activity = Clock::now();
  std::condition_variable cv;  // the caller waits here (with the connection's mutex)
  bool touched = false;        // changed in this turn of reading; notified at its end
};

struct H2Settings {
  Http2KeepAlive keepalive;
  std::string origin;  // "host:port", for the diagnostic line of a connection the pings closed
};

class H2Connection {
 public:
  // Takes a socket whose handshake picked "h2" and starts the I/O thread.
  static Result<std::shared_ptr<H2Connection>> start(TlsSocket socket, H2Settings settings);
  ~H2Connection();  // closes the connection, fails its streams and joins the thread
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  struct Header {
    std::string name;  // lower case
    std::string value;
    bool sensitive = false;  // never indexed by HPACK (credentials)
  };
  // Opens a stream; nullptr when the connection takes no new stream (closed, draining after
  // GOAWAY, or at the peer's limit of concurrent streams).
  // The body is read from the caller's bytes in place; they must outlive the stream or a
  // reset() of it.
  std::shared_ptr<H2Stream> open(const std::vector<Header>& headers, std::optional<std::string_view> body);
  // The caller took `n` bytes of the stream's body: its window reopens by that much.
  void consumed(const std::shared_ptr<H2Stream>& stream, size_t n);  // mutex held
  // Ends the stream with RST_STREAM (CANCEL) unless it is closed or was reset already; its body
  // is not read again.
  void reset(const std::shared_ptr<H2Stream>& stream);  // mutex held

  // Whether a new stream may go here now, and how many streams are open.
  bool accepts_streams();
  size_t open_streams();
  bool dead();
  // The peer's first SETTINGS allowed no stream at all (MAX_CONCURRENT_STREAMS 0).
  bool peer_takes_no_streams();
  // The peer's limit of concurrent streams is 0 now, although its first SETTINGS allowed some.
  bool paused();

  std::mutex mu;  // guards the connection and its streams

 private:
  struct Session;
  H2Connection(TlsSocket socket, H2Settings settings);
  void run();
  void wake();
  void fail_all(const std::string& why);  // mutex held
  void refuse_held_back();                 // mutex held
  using StreamMap = std::map<int32_t, std::shared_ptr<H2Stream>>;
  // Ends the stream locally (closed, `code` unless its answer ended, its caller woken) and
  // forgets it; answers the entry after it. Mutex held.
  StreamMap::iterator close_stream(StreamMap::iterator it, uint32_t code);
  void notify_touched();                   // mutex held
  bool flush();                            // mutex held; false on a write failure
  bool read_some();                        // mutex held; false on EOF or a failure

  TlsSocket m_socket;
  H2Settings m_settings;
  nghttp2_session* m_session = nullptr;
  int m_wake = -1;  // eventfd
  std::thread m_thread;
  bool m_stop = false;
  bool m_dead = false;
  bool m_draining = false;
  StreamMap m_streams;
  std::string m_out;   // serialized frames not yet written to TLS
  std::string m_fail_text;
  std::optional<Clock::time_point> m_ping_sent;  // the unanswered PING, when one is
  uint64_t m_ping_opaque = 0;                    // the last PING's payload: 1, 2, 3, … in turn
  Clock::time_point m_last_frame;                // when a frame last began to arrive
  Clock::time_point m_frame_before;              // m_last_frame before the frame being read
  Clock::time_point m_ping_floor;                // no PING is due before an interval past this
  Clock::time_point m_idle_since;
  size_t m_pending_consume = 0;  // connection-level bytes to hand back after a read
  size_t m_frames_unflushed = 0;  // frames read since nghttp2's answers were last written
  bool m_read_more = false;       // the last turn stopped at its bound with bytes left
  bool m_settings_seen = false;    // the peer's first SETTINGS arrived
  bool m_peer_takes_none = false;  // the peer's first SETTINGS said MAX_CONCURRENT_STREAMS 0
  friend struct Callbacks;
};

}  // namespace mvx::http::detail
