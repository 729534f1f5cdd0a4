// A small HTTP/1.1 server on 127.0.0.1 for the HTTP client's tests. It runs on its own
// threads inside the test process, answers each request through a handler, records what it
// received, and can misbehave on purpose: never answer, stall in the middle of a body, or
// close the connection before the body is complete.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mvx::testutil {

struct ReceivedRequest {
  std::string method;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

struct Reply {
  enum class Mode {
    Normal,     // the whole answer
    Hang,       // read the request, never answer
    Stall,      // status, headers and the first half of the body, then nothing
    Truncate,   // status, headers (with the full length) and half the body, then close
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::Normal;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  explicit TestServer(Handler handler);
  ~TestServer();  // wakes every hanging connection and joins all threads
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return m_port; }
  std::string url(const std::string& target) const;
  std::vector<ReceivedRequest> requests() const;
  size_t connections() const;

 private:
  void accept_loop();
  void serve(int fd);
  bool wait_readable(int fd) const;  // false once the server stops

  Handler m_handler;
  int m_listen = -1;
  int m_stop[2] = {-1, -1};
  int m_port = 0;
  std::thread m_acceptor;
  mutable std::mutex m_mu;
  std::vector<std::thread> m_workers;
  std::vector<ReceivedRequest> m_requests;
  size_t m_connections = 0;
};

// A port on 127.0.0.1 that refuses connections for as long as the object lives: a socket is
// bound there but never listens.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

}  // namespace mvx::testutil
