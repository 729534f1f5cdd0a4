// Starts the LiveKit credentials stand-in (tests/infra/livekit_standin/standin.py) with the
// Python of its virtual environment (made on first use by install.sh, which prints its
// folder) on a free loopback port for one test, and stops it at the end.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace mvx::calls::testing {

class LivekitStandin {
 public:
  LivekitStandin(const std::string& homeserver, const std::string& server_name) {
    const std::string python = venv_dir() + "/bin/python";
    const std::string script = std::string(MVX_INFRA_DIR) + "/livekit_standin/standin.py";
    const std::string url_file = (m_dir.path() / "url").string();
    m_pid = fork();
    if (m_pid == 0) {
      execl(python.c_str(), python.c_str(), script.c_str(), "--url-file", url_file.c_str(), "--homeserver",
            homeserver.c_str(), "--server-name", server_name.c_str(), "--livekit-url", "wss://sfu.morvex.test",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 400 && !std::filesystem::exists(url_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(url_file);
    std::getline(in, m_url);
  }
  ~LivekitStandin() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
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

  testutil::TempDir m_dir;
  pid_t m_pid = -1;
  std::string m_url;
};

}  // namespace mvx::calls::testing
