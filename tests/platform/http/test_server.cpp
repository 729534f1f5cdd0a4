#include "platform/http/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace mvx::testutil {

namespace {

int bound_socket(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

void send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away; nothing to do about it
    off += static_cast<size_t>(n);
  }
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

TestServer::TestServer(Handler handler) : m_handler(std::move(handler)) {
  if (::pipe2(m_stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  m_listen = bound_socket(&m_port);
  if (::listen(m_listen, 64) != 0) throw std::runtime_error("listen");
  m_acceptor = std::thread([this] { accept_loop(); });
}

TestServer::~TestServer() {
  char b = 1;
  [[maybe_unused]] auto n = ::write(m_stop[1], &b, 1);
  m_acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard g(m_mu);
    workers.swap(m_workers);
  }
  for (auto& w : workers) w.join();
  ::close(m_listen);
  ::close(m_stop[0]);
  ::close(m_stop[1]);
}

std::string TestServer::url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + target;
}

std::vector<ReceivedRequest> TestServer::requests() const {
  std::lock_guard g(m_mu);
  return m_requests;
}

size_t TestServer::connections() const {
  std::lock_guard g(m_mu);
  return m_connections;
}

bool TestServer::wait_readable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return false;
    if (fds[0].revents) return true;
  }
}

void TestServer::accept_loop() {
  while (wait_readable(m_listen)) {
    int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard g(m_mu);
    ++m_connections;
    m_workers.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void TestServer::serve(int fd) {
  std::string buf;
  char chunk[16384];
  auto fill = [&]() -> bool {
    if (!wait_readable(fd)) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  auto hang = [&] {
    while (fill()) buf.clear();
  };
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return;
    ReceivedRequest req;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon != std::string::npos) req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end())
      length = std::strtoul(it->second.c_str(), nullptr, 10);
    while (buf.size() < length)
      if (!fill()) return;
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    {
      std::lock_guard g(m_mu);
      m_requests.push_back(req);
    }

    Reply reply = m_handler(req);
    if (reply.mode == Reply::Mode::Hang) return hang();
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    if (reply.mode == Reply::Mode::Normal) {
      send_all(fd, out + reply.body);
      if (lower(req.headers["connection"]) == "close") return;
      continue;
    }
    send_all(fd, out + reply.body.substr(0, reply.body.size() / 2));
    if (reply.mode == Reply::Mode::Stall) return hang();
    return;  // Truncate: the connection closes short of the announced length
  }
}

RefusingPort::RefusingPort() { m_fd = bound_socket(&m_port); }
RefusingPort::~RefusingPort() { ::close(m_fd); }

}  // namespace mvx::testutil
