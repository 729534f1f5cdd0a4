#include "platform/http/h2_test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace mvx::testutil {

H2TestServer::H2TestServer(int max_streams) {
  std::string tmpl = testing::TempDir() + "h2srv-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "no temporary folder";
    return;
  }
  m_dir = tmpl;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipes";
    return;
  }
  m_pid = ::fork();
  if (m_pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const std::string dir = m_dir + "/certs";
    const std::string streams = std::to_string(max_streams);
    ::execl(MVX_H2_PYTHON, MVX_H2_PYTHON, MVX_H2_SERVER, "--dir", dir.c_str(), "--max-streams", streams.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  m_in = in[1];
  m_out = out[0];
  std::string first = read_line(30000);
  auto j = nlohmann::json::parse(first, nullptr, false);
  if (!j.is_object()) {
    ADD_FAILURE() << "the HTTP/2 test server did not start (" << MVX_H2_PYTHON << " with python3-h2): " << first;
    return;
  }
  h2_port = j.value("h2", 0);
  h1_port = j.value("h1", 0);
  relay_port = j.value("relay", 0);
  wild_port = j.value("wild", 0);
  ca_file = j.value("ca", "");
}

H2TestServer::~H2TestServer() {
  if (m_in >= 0) {
    [[maybe_unused]] auto n = ::write(m_in, "quit\n", 5);
    ::close(m_in);
  }
  if (m_pid > 0) {
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      ::usleep(20000);
    }
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  if (m_out >= 0) ::close(m_out);
  std::error_code ec;
  if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
}

std::string H2TestServer::read_line(int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (auto nl = m_buf.find('\n'); nl != std::string::npos) {
      std::string line = m_buf.substr(0, nl);
      m_buf.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    pollfd p{m_out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(m_out, buf, sizeof buf);
    if (n <= 0) return {};
    m_buf.append(buf, static_cast<size_t>(n));
  }
}

std::string H2TestServer::url(int port, const std::string& target) const {
  return "https://127.0.0.1:" + std::to_string(port) + target;
}

nlohmann::json H2TestServer::command(const std::string& word) {
  std::string line = word + "\n";
  if (::write(m_in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
  return nlohmann::json::parse(read_line(10000), nullptr, false);
}

std::vector<nlohmann::json> H2TestServer::frames(const std::string& kind) {
  std::vector<nlohmann::json> out;
  auto log = command("log");
  if (!log.is_array()) return out;
  for (auto& f : log)
    if (kind.empty() || f.value("frame", "") == kind) out.push_back(f);
  return out;
}

size_t H2TestServer::opened() { return frames("OPEN").size(); }

std::vector<nlohmann::json> H2TestServer::wait_for(const std::string& kind, size_t n, std::chrono::milliseconds within,
                                                   const std::function<bool(const nlohmann::json&)>& match) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::vector<nlohmann::json> got;
    for (auto& f : frames(kind))
      if (!match || match(f)) got.push_back(std::move(f));
    if (got.size() >= n || std::chrono::steady_clock::now() >= until) return got;
    ::usleep(20000);
  }
}

}  // namespace mvx::testutil
