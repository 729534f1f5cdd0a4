// Starts a stand-in server script of tests/infra (stdlib Python, "--url-file F") on a free
// loopback port for one test and stops it at the end.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace mvx::testutil {

class StandinProcess {
 public:
  // `script`: a path below tests/infra, e.g. "portal_standin/standin.py".
  explicit StandinProcess(const std::string& script) {
    const std::string path = std::string(MVX_INFRA_DIR) + "/" + script;
    const std::string url_file = (m_dir.path() / "url").string();
    m_pid = fork();
    if (m_pid == 0) {
      execlp("python3", "python3", path.c_str(), "--url-file", url_file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 400 && !std::filesystem::exists(url_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(url_file);
    std::getline(in, m_url);
  }
  ~StandinProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  const std::string& url() const { return m_url; }

 private:
  TempDir m_dir;
  pid_t m_pid = -1;
  std::string m_url;
};

}  // namespace mvx::testutil
