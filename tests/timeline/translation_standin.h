// Starts the translation stand-in (tests/infra/translation_standin/standin.py) on a free
// loopback port for one test and stops it at the end (also when the test binary is killed:
// see start_standin in tests/support/standin_process.h).
#pragma once

#include <string>

#include "support/standin_process.h"

namespace mvx::timeline::testing {

class TranslationStandin {
 public:
  TranslationStandin() {
    auto child = testutil::start_standin({"python3", std::string(MVX_INFRA_DIR) + "/translation_standin/standin.py"});
    m_pid = child.pid;
    m_url = std::move(child.url);
  }
  ~TranslationStandin() { testutil::stop_standin(m_pid); }
  TranslationStandin(const TranslationStandin&) = delete;
  TranslationStandin& operator=(const TranslationStandin&) = delete;

  const std::string& url() const { return m_url; }

 private:
  pid_t m_pid = -1;
  std::string m_url;
};

}  // namespace mvx::timeline::testing
