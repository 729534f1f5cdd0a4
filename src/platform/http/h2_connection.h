// One HTTP/2 connection (nghttp2 over a TlsSocket) and the streams of the requests on it.
// Its own I/O thread reads and writes the socket, answers the peer's PINGs, sends a keep-alive
// PING every interval and closes the connection when one goes unanswered, when it has carried
// no stream for the idle time, or when the peer sent GOAWAY and its last stream ended. The
// callers' threads wait for their streams on the connection's condition variable and take
// the received body from there; the stream's flow-control window reopens only as a caller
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
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/tls_socket.h"

struct nghttp2_session;

namespace mvx::http::detail {

// A stream's state; guarded by its connection's mutex.
struct H2Stream {
  int32_t id = -1;
  std::string upload;      // the request body
  size_t uploaded = 0;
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
  std::shared_ptr<H2Stream> open(const std::vector<Header>& headers, std::optional<std::string> body);
  // The caller took `n` bytes of the stream's body: its window reopens by that much.
  void consumed(const std::shared_ptr<H2Stream>& stream, size_t n);  // mutex held
  // Ends the stream with RST_STREAM (CANCEL) unless it is closed.
  void reset(const std::shared_ptr<H2Stream>& stream);  // mutex held

  // Whether a new stream may go here now, and how many streams are open.
  bool accepts_streams();
  size_t open_streams();
  bool dead();

  std::mutex mu;
  std::condition_variable cv;  // notified on every change of any stream and at close

 private:
  struct Session;
  H2Connection(TlsSocket socket, H2Settings settings);
  void run();
  void wake();
  void fail_all(const std::string& why);  // mutex held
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
  std::map<int32_t, std::shared_ptr<H2Stream>> m_streams;
  std::string m_out;   // serialized frames not yet written to TLS
  std::string m_fail_text;
  std::optional<Clock::time_point> m_ping_sent;  // the unanswered PING, when one is
  Clock::time_point m_next_ping;
  Clock::time_point m_idle_since;
  size_t m_pending_consume = 0;  // connection-level bytes to hand back after a read
  friend struct Callbacks;
};

}  // namespace mvx::http::detail
