// The escrow and DLP stand-in (tests/infra/escrow_standin/standin.py), started per test.
//
//   auto escrow = EscrowStandin::start();               // or start(homeserver_url)
//   escrow->control("POST", "/__test/enrollment", {{"recovery_key", "EsT..."}});
//   settings: volq_base_url = escrow->url()
//
// The destructor stops the process.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "support/temp_dir.h"

extern char** environ;

namespace mvx::testutil {

class EscrowStandin {
 public:
  static std::unique_ptr<EscrowStandin> start(const std::optional<std::string>& homeserver_url = std::nullopt) {
    auto s = std::unique_ptr<EscrowStandin>(new EscrowStandin());
    const std::string url_file = (s->m_dir.path() / "url").string();
    std::vector<std::string> args = {"python3", MVX_ESCROW_STANDIN_SCRIPT, "--url-file", url_file};
    if (homeserver_url) {
      args.push_back("--homeserver-url");
      args.push_back(*homeserver_url);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&s->m_pid, "python3", nullptr, nullptr, argv.data(), environ) != 0) return nullptr;
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(url_file);
      if (in && std::getline(in, s->m_url) && !s->m_url.empty()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
  }

  ~EscrowStandin() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
  }

  const std::string& url() const { return m_url; }

  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) {
    http::Request req;
    req.method = method;
    req.url = m_url + path;
    req.headers.emplace_back("Content-Type", "application/json");
    if (method != "GET") req.body = body.dump();
    req.timeout = std::chrono::seconds(10);
    req.fail_on_status = false;
    http::Client client;
    auto resp = client.send(Context::background(), req);
    if (!resp) return nlohmann::json();
    auto j = nlohmann::json::parse(resp->body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }

  // Answers the next `count` requests under `path` with `status` and `body`.
  void script(const std::string& path, int status, const nlohmann::json& body = nullptr, int count = 1,
              nlohmann::json extra = nlohmann::json::object()) {
    extra["path"] = path;
    extra["status"] = status;
    if (!body.is_null()) extra["body"] = body;
    extra["count"] = count;
    control("POST", "/__test/script", extra);
  }

  nlohmann::json requests() { return control("GET", "/__test/requests"); }
  // The requests seen under `path`.
  std::vector<nlohmann::json> requests_to(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& r : requests())
      if (r.value("path", "") == path) out.push_back(r);
    return out;
  }

 private:
  EscrowStandin() = default;
  TempDir m_dir;
  pid_t m_pid = -1;
  std::string m_url;
};

}  // namespace mvx::testutil
