// Starts the LiveKit credentials stand-in (tests/infra/livekit_standin/standin.py) with the
// Python of its virtual environment (made on first use by install.sh, which prints its
// folder) on a free loopback port for one test, and stops it at the end (also when the test
// binary is killed: see start_standin in tests/support/standin_process.h).
#pragma once

#include <cstdio>
#include <string>

#include "support/standin_process.h"

namespace mvx::calls::testing {

class LivekitStandin {
 public:
  LivekitStandin(const std::string& homeserver, const std::string& server_name) {
    auto child = testutil::start_standin({venv_dir() + "/bin/python",
                                          std::string(MVX_INFRA_DIR) + "/livekit_standin/standin.py", "--homeserver",
                                          homeserver, "--server-name", server_name, "--livekit-url",
                                          "wss://sfu.morvex.test"});
    m_pid = child.pid;
    m_url = std::move(child.url);
  }
  ~LivekitStandin() { testutil::stop_standin(m_pid); }
  LivekitStandin(const LivekitStandin&) = delete;
  LivekitStandin& operator=(const LivekitStandin&) = delete;

  const std::string& url() const { return m_url; }

 private:
  static std::string venv_dir() {
    const std::string install = std::string(MVX_INFRA_DIR) + "/livekit_standin/install.sh";
    std::string out;
    if (FILE* p = popen(install.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  pid_t m_pid = -1;
  std::string m_url;
};

}  // namespace mvx::calls::testing
