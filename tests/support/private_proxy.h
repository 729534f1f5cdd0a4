// A fault proxy of one test's own (tests/infra/fault_proxy.py) in front of the shared
// homeserver: its request list holds only this test's requests, so a test can wait on what its
// client sent ("the long poll now waits on the server") instead of pausing. Needs MVX_INFRA_DIR.
//
//   testutil::PrivateProxy proxy(m_hs.base_url);
//   auto alice = sign_in_new_user(m_hs, dir, "alice", {}, proxy.url());
//   ASSERT_TRUE(proxy.wait_for_waiting("/sync"));      // a request the server holds

#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/matrix/integration_support.h"
#include "support/temp_dir.h"
#include "support/proxy_requests.h"

namespace mvx::testutil {

class PrivateProxy {
 public:
  explicit PrivateProxy(const std::string& target) {
    const std::string script = std::string(MVX_INFRA_DIR) + "/fault_proxy.py";
    const std::string url_file = (m_dir.path() / "url").string();
    m_pid = ::fork();
    if (m_pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the test binary, however it ends
      ::execlp("python3", "python3", script.c_str(), "--target", target.c_str(), "--url-file", url_file.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    wait_until([&] { return std::filesystem::exists(url_file); }, std::chrono::seconds(30), std::chrono::milliseconds(20));
    std::ifstream in(url_file);
    std::getline(in, m_url);
  }
  ~PrivateProxy() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
  PrivateProxy(const PrivateProxy&) = delete;
  PrivateProxy& operator=(const PrivateProxy&) = delete;

  const std::string& url() const { return m_url; }

  // The requests seen so far, oldest first: method, path (no query), fault, and the status
  // once the answer went back.
  nlohmann::json requests() const {
    auto r = matrix::tesths::proxy_requests(matrix::tesths::test_ctx(), m_url);
    return r.ok() && r->contains("requests") ? (*r)["requests"] : nlohmann::json::array();
  }
  bool wait_for_waiting(const std::string& path_part, std::chrono::milliseconds deadline = std::chrono::seconds(60)) const {
    return wait_for_proxy_request(m_url, [&](const nlohmann::json& r) {
      return !r.contains("status") && r.value("path", "").find(path_part) != std::string::npos;
    }, deadline);
  }

 private:
  TempDir m_dir;
  pid_t m_pid = -1;
  std::string m_url;
};

}  // namespace mvx::testutil
