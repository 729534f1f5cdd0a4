// The escrow and DLP stand-in (tests/infra/escrow_standin/standin.py), started per test.
//
//   auto escrow = EscrowStandin::start();               // or start(homeserver_url)
//   escrow->control("POST", "/__test/enrollment", {{"recovery_key", "EsT..."}});
//   settings: volq_base_url = escrow->url()
//
// The destructor stops the process (and so does the test binary's end without unwinding: see
// start_standin in tests/support/standin_process.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "support/standin_process.h"

namespace mvx::testutil {

class EscrowStandin {
 public:
  static std::unique_ptr<EscrowStandin> start(const std::optional<std::string>& homeserver_url = std::nullopt) {
    auto s = std::unique_ptr<EscrowStandin>(new EscrowStandin());
    std::vector<std::string> args = {"python3", MVX_ESCROW_STANDIN_SCRIPT};
    if (homeserver_url) {
      args.push_back("--homeserver-url");
      args.push_back(*homeserver_url);
    }
    auto child = start_standin(args);
    s->m_pid = child.pid;
    s->m_url = std::move(child.url);
    if (s->m_url.empty()) return nullptr;  // the destructor stops a server that printed nothing
    return s;
  }

  ~EscrowStandin() { stop_standin(m_pid); }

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
  pid_t m_pid = -1;
  std::string m_url;
};

}  // namespace mvx::testutil
