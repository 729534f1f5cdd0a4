// The end-of-run check of a suite's TLS run (see tls_front_check.h).
#include "support/tls_front_check.h"

#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "support/wait_until.h"

namespace mvx::testutil {
namespace {

// Registers a gtest environment that does nothing unless the process got --mvx-tls-run. Set-up
// checks that the clients point at the TLS front and notes how many requests its log already
// holds. Tear-down then searches the log from there, for each user in the shared marks, for a
// request to that user's display name path that ours_h2 accepts.
bool asked_for_tls_run() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  // The kernel separates the arguments with NUL bytes, so each read yields one whole argument.
  while (std::getline(in, arg, '\0'))
    if (arg == "--mvx-tls-run") return true;
  return false;
}

size_t log_lines(const matrix::tesths::Homeserver& hs) {
  size_t n = 0;
  (void)matrix::tesths::tls_front_requests(hs, "/", 0, &n);
  return n;
}

class TlsFrontCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    m_on = asked_for_tls_run();
    if (!m_on) return;
    ASSERT_TRUE(matrix::tesths::tls_run()) << "a TLS run without MORVEX_TEST_HS_TLS=1: it would repeat the plain run";
    auto hs = matrix::tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    ASSERT_FALSE(hs->tls_url.empty());
    ASSERT_EQ(hs->base_url, hs->tls_url) << "the TLS run's clients are not pointed at the TLS front";
    m_hs = *hs;
    m_from = log_lines(m_hs);
  }

  void TearDown() override {
    // m_hs is filled only after the set-up assertions pass, so an empty URL means one of them has
    // already failed.
    if (!m_on || m_hs.tls_url.empty()) return;
    std::vector<std::string> users;
    {
      std::lock_guard g(tls_front_marks().mu);
      // Copied so that the mutex is not held while each user is polled for up to 20 seconds.
      users = tls_front_marks().users;
    }
    for (const auto& user : users) {
      // The front writes its log line after the answer went out: wait for it.
      std::vector<matrix::tesths::FrontRequest> seen;
      const bool ours = wait_until(
          [&] {
            seen = matrix::tesths::tls_front_requests(m_hs, tls_front_mark_path(user), m_from);
            for (const auto& r : seen)
              if (r.ours_h2()) return true;
            return false;
          },
          std::chrono::seconds(20), std::chrono::milliseconds(50));
      std::string how;
      for (const auto& r : seen) how += " [" + r.protocol + " \"" + r.accept_encoding + "\"]";
      EXPECT_TRUE(ours) << user << ": its client reached the TLS front "
                        << (seen.empty() ? std::string("not at all") : "only off the product's HTTP/2 path:" + how);
    }
  }

 private:
  bool m_on = false;
  matrix::tesths::Homeserver m_hs;
  size_t m_from = 0;
};

// Registered during static initialisation, before main runs the tests; gtest takes ownership and
// deletes it.
[[maybe_unused]] ::testing::Environment* const g_check = ::testing::AddGlobalTestEnvironment(new TlsFrontCheck);

}  // namespace
}  // namespace mvx::testutil
