// The HTTP/2 TLS test server of tests/infra/h2_server.py, run as a child process for the
// duration of a test: an h2 port, an HTTP/1.1-only TLS port, a relay in front of the h2 port
// that can stall, a CA made at start, and the log of the frames the server received.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mvx::testutil {

class H2TestServer {
 public:
  // Starts the server (`max_streams`: its limit of concurrent streams); fails the test when it cannot.
  explicit H2TestServer(int max_streams = 100);
  ~H2TestServer();  // stops it and removes its folder
  H2TestServer(const H2TestServer&) = delete;
  H2TestServer& operator=(const H2TestServer&) = delete;

  bool ok() const { return m_pid > 0 && h2_port > 0; }
  // "https://127.0.0.1:<port><target>".
  std::string url(int port, const std::string& target) const;
  nlohmann::json command(const std::string& word);
  // The frames received so far whose "frame" is `kind` (all when empty).
  std::vector<nlohmann::json> frames(const std::string& kind = {});
  // How many HTTP/2 connections the server saw opened.
  size_t opened();
  // Waits until the log holds at least `n` frames of `kind` for which `match` holds (every
  // one when it is empty), or `within` passed; answers those frames (fewer than `n` when the
  // wait gave up).
  std::vector<nlohmann::json> wait_for(const std::string& kind, size_t n,
                                       std::chrono::milliseconds within = std::chrono::seconds(15),
                                       const std::function<bool(const nlohmann::json&)>& match = {});

  int h2_port = 0;
  int h1_port = 0;
  int relay_port = 0;
  int wild_port = 0;  // certificate for "f*.example" and "*.wild.example"
  std::string ca_file;

 private:
  std::string read_line(int timeout_ms);
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buf;
  std::string m_dir;
};

}  // namespace mvx::testutil
