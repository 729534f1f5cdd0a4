// Shared steps of the session-core tests against the real test homeserver: a fresh sign-in
// through the preparation the sign-in flows use, and the stand-in of the log service.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core_support.h"
#include "platform/http/http.h"
#include "session/fresh_signin.h"
#include "test_homeserver.h"

extern char** environ;

namespace mvx::session::coretest {

// The log service's stand-in (volq_standin.py) as a child process on a free loopback port.
class VolqStandin {
 public:
  explicit VolqStandin(const std::filesystem::path& dir) {
    const auto port_file = dir / "volq-port";
    int in[2];
    if (::pipe(in) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::string script = MVX_VOLQ_STANDIN;
    std::string pf = port_file.string();
    const char* argv[] = {"python3", script.c_str(), "--port-file", pf.c_str(), nullptr};
    if (::posix_spawnp(&m_pid, "python3", &fa, nullptr, const_cast<char**>(argv), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    m_stdin = in[1];
    for (int i = 0; i < 500 && m_pid > 0; ++i) {
      if (std::filesystem::exists(port_file)) {
        m_url = "http://127.0.0.1:" + testutil::read_file(port_file);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~VolqStandin() {
    if (m_stdin >= 0) ::close(m_stdin);
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
  }
  VolqStandin(const VolqStandin&) = delete;
  VolqStandin& operator=(const VolqStandin&) = delete;

  const std::string& url() const { return m_url; }
  void set_status(int status) const {
    http::Client c;
    (void)c.post_json(test_ctx(), m_url + "/__status", {{"status", status}});
  }
  nlohmann::json received() const {
    http::Client c;
    auto r = c.get_json(test_ctx(), m_url + "/__received");
    return r ? *r : nlohmann::json::array();
  }

 private:
  pid_t m_pid = -1;
  int m_stdin = -1;
  std::string m_url;
};

class HomeserverTest : public CoreTest {
 protected:
  void SetUp() override {
    auto server = matrix::tesths::homeserver_from_env();
    ASSERT_TRUE(server.ok()) << server.error().message;
    hs = *server;
    CoreTest::SetUp();
    use_homeserver(hs.base_url);
  }

  // A new user, signed in the way the sign-in flows do: fresh preparation, password login on
  // the prepared client, commit (persist, persister, install).
  matrix::tesths::TestUser sign_in_new_user(std::string_view prefix, bool refresh_token = false) {
    auto user = matrix::tesths::register_user(test_ctx(), hs, prefix);
    EXPECT_TRUE(user.ok()) << (user.ok() ? "" : user.error().message);
    if (!user.ok()) return {};
    auto prep = prepare_fresh_signin(test_ctx(), app());
    EXPECT_TRUE(prep.ok()) << (prep.ok() ? "" : prep.error().message);
    if (!prep.ok()) return *user;
    matrix::LoginOptions opts;
    opts.request_refresh_token = refresh_token;
    auto s = prep->client->login_password(test_ctx(), user->localpart, user->password, opts);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    auto committed = commit_signin(test_ctx(), app(), prep->client, prep->epoch);
    EXPECT_TRUE(committed.ok()) << (committed.ok() ? "" : committed.error().message);
    return *user;
  }

  // What a restart does to the process's state: the session's tasks and client are gone; the
  // keychain and the data directory stay.
  void restart() {
    stop_session();
    storecrypto::set_keychain(kc);
  }

  // Whether the homeserver still accepts the token.
  bool token_accepted(const std::string& token) {
    http::Client c;
    http::Request req;
    req.url = hs.base_url + "/_matrix/client/v3/account/whoami";
    req.bearer = token;
    req.fail_on_status = false;
    auto r = c.send(test_ctx(), req);
    return r.ok() && r->status == 200;
  }

  matrix::tesths::Homeserver hs;
};

}  // namespace mvx::session::coretest
