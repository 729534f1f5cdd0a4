// Proof that a TLS run of a suite went over the TLS + HTTP/2 front on the product's own path,
// not again over plain http or through curl. morvex_tls_run (tests/infra/synapse.cmake) gives
// each ".tls" test the argument --mvx-tls-run and links tls_front_check.cpp, a test
// environment that fails the run
//   - when the argument came but the process is no TLS run (MORVEX_TEST_HS_TLS=1 was lost) or
//     its homeserver URL is not the front's;
//   - at the end, when for some user signed in through the test support (mark_signed_in) the
//     front logged no request of that user's client over the product's HTTP/2 path.
// The sign-in helpers (tesths::sign_in_new_user, testutil::sign_in_app) call mark_signed_in
// with the client they made; in a TLS run, when the client talks to the front, it reads the
// user's display name through that client, a request whose path names the user, so that the front's log tells it apart from
// the requests of other tests running at the same time.
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/matrix/account_actions.h"
#include "platform/matrix/client.h"
#include "platform/matrix/test_homeserver.h"

namespace mvx::testutil {

struct TlsFrontMarks {
  std::mutex mu;
  std::vector<std::string> users;  // signed in through the support in a TLS run
};

inline TlsFrontMarks& tls_front_marks() {
  static TlsFrontMarks marks;
  return marks;
}

// The path of the request mark_signed_in makes for `user_id`.
inline std::string tls_front_mark_path(const std::string& user_id) {
  return "/_matrix/client/v3/profile/" + user_id + "/displayname";
}

// In a TLS run: one request of `client` (signed in as its user) that names the user, kept for
// the end-of-run check. Nothing otherwise, nor for a client that a case sends past the front on
// purpose (to the stack's plain fault proxy, say).
inline void mark_signed_in(matrix::Client& client) {
  if (!matrix::tesths::tls_run()) return;
  const char* dir = std::getenv("MORVEX_TEST_HS_DIR");
  auto hs = matrix::tesths::read_homeserver(dir ? dir : "");
  if (!hs.ok() || client.homeserver_url() != hs->tls_url) return;
  auto me = client.user_id();
  if (!me) return;
  (void)matrix::get_display_name(Context::background().with_timeout(std::chrono::seconds(30)), client, *me);
  std::lock_guard g(tls_front_marks().mu);
  tls_front_marks().users.push_back(me->str());
}

}  // namespace mvx::testutil
