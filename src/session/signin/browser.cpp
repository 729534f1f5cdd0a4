/*
 * Signs a user in through the system browser in two steps that share the pending_oauth entry and
 * the installed client. start_login registers an OAuth client, builds the authorization request,
 * installs the prepared client and stores the entry under its auth epoch. finish_login holds
 * auth_lock, matches the callback's state with that entry, exchanges the code, restores the
 * session into the installed client and then persists it. Both compare the epoch again after slow
 * network steps, so a sign-in started meanwhile by another route takes precedence.
 */
#include "session/signin/browser.h"

#include <cctype>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "platform/matrix/oauth/login.h"
#include "platform/matrix/oauth/registration.h"
#include "session/fresh_signin.h"
#include "session/neighbours.h"
#include "session/owner_probe.h"
#include "session/session_types.h"
#include "session/signin/signin_common.h"
#include "session/unfinished_wipes.h"

namespace mvx::session::signin {

namespace {

namespace oauth = matrix::oauth;

// An absolute URL: a scheme, a colon, and no blanks or control characters.
Status check_url(std::string_view url) {
  size_t colon = url.find(':');
  // The test for colon > 0 also protects url[0] from being read when the text is empty. A scheme
  // must start with a letter; digits, "+", "-" and "." may follow.
  bool ok = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]));
  for (size_t i = 0; ok && i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    ok = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  for (unsigned char c : url) ok = ok && c > 0x20 && c != 0x7f;
  if (!ok) return make_error("адрес возврата не разбирается как URL");
  return ok_status();
}

std::string_view query_of(std::string_view url) {
  size_t hash = url.find('#');
  // The fragment is cut first, so a "?" behind "#" does not count as a query. For
  // "app:/cb?code=1&state=2#x" the answer is "code=1&state=2".
  std::string_view before = url.substr(0, hash);
  size_t q = before.find('?');
  return q == std::string_view::npos ? std::string_view{} : before.substr(q + 1);
}

void drop_pending_of(app::AppState& state, uint64_t epoch) {
  auto g = state.pending_oauth.lock();
  // The epoch test keeps the entry of a newer sign-in from being removed by an older one that is
  // finishing late.
  if (g->has_value() && (*g)->auth_epoch == epoch) g->reset();
}

}  // namespace

Result<std::string> start_login(const Context& ctx, app::AppHandle& app) {
  PreparedSignin prep = MVX_TRY(prepare_light_signin(ctx, app));
  auto http = signin_http();
  auto metadata = MVX_TRY(discover_with_timeout(ctx, *http));
  matrix::Json doc = MVX_TRY(registration_document(/*device_code=*/false));
  auto reg = oauth::register_client(ctx.with_timeout(kAuthTimeout), *http, metadata, doc);
  if (!reg) return timeout_as(std::move(reg).error(), kAuthTimedOut);
  auto request = MVX_TRY(oauth::build_authorization_request(metadata, reg->client_id, std::string(kRedirectUri)));
  // Discovery and registration take time on the network. This check stands before the shared state
  // is changed, so an overtaken sign-in leaves the newer one's client and entry alone.
  if (current_auth_epoch() != prep.epoch) return make_error(std::string(kRestartedOtherWay));

  // Shared ownership lets finish_login copy the pointer under the lock and go on using the data
  // after the entry is dropped or replaced.
  auto login = std::make_shared<PendingBrowserLogin>(PendingBrowserLogin{metadata, reg->client_id, request});
  neighbours::MINIAPP_BLOCKED.store(false, std::memory_order_release);
  set_client(app.state(), prep.client);
  *app.state().pending_oauth.lock() = PendingOauth{prep.epoch, request.state, std::move(login)};
  return request.url;
}

Status finish_login(const Context& ctx, app::AppHandle& app, const std::string& callback_url) {
  auto& state = app.state();
  // Held through the exchange and the commit, so two callbacks cannot complete at the same time.
  auto auth = MVX_TRY(state.auth_lock.lock(ctx));
  MVX_TRY(check_url(callback_url));
  auto url_state = oauth::first_param(query_of(callback_url), "state");

  std::shared_ptr<const PendingBrowserLogin> login;
  std::string pending_state;
  uint64_t epoch = 0;
  {
    auto g = state.pending_oauth.lock();
    if (!g->has_value()) return make_error(std::string(kNoBrowserLogin));
    pending_state = (*g)->state;
    epoch = (*g)->auth_epoch;
    login = (*g)->login;
  }
  // A mismatch leaves the entry in place, so a callback from an old browser window does not spoil
  // the sign-in still open in the latest one.
  if (!url_state || *url_state != pending_state || !login) return make_error(std::string(kStaleBrowserWindow));
  if (current_auth_epoch() != epoch) return make_error(std::string(kRestartedOtherWay));
  auto client = MVX_TRY(client_from(state));

  // Code exchange, whoami and session set-up, within 30 s in all.
  const Context bounded = ctx.with_timeout(kAuthTimeout);
  auto http = signin_http();
  // Lives outside the lambda so that the failure path can tell whether tokens were already issued
  // and must be revoked.
  std::optional<oauth::TokenResponse> issued;
  auto completed = [&]() -> Status {
    issued = MVX_TRY(oauth::finish_authorization(bounded, *http, login->metadata, login->client_id,
                                                 login->request, callback_url));
    auto session = MVX_TRY(oauth::session_from_tokens(bounded, *http, client->homeserver_url(), login->metadata,
                                                      login->client_id, *issued));
    return client->restore_session(bounded, std::move(session));
  }();
  if (!completed) {
    // An authorization code can be used only once, so after a failed attempt the entry is of no
    // more use and the user has to start again.
    drop_pending_of(state, epoch);
    Error failure = timeout_as(std::move(completed).error(), kBrowserNetwork);
    // The code was exchanged: the session the auth server made for this sign-in is ended
    // again (its own 15 s, apart from the caller's context), or the answer says it was not.
    if (issued) {
      const std::string why = [&]() -> std::string {
        if (!login->metadata.revocation_endpoint) return "сервер входа не назвал revocation_endpoint";
        Status s = oauth::revoke_token(Context::background().with_timeout(std::chrono::seconds(15)), *http,
                                       *login->metadata.revocation_endpoint, login->client_id,
                                       issued->refresh_token.value_or(issued->access_token),
                                       issued->refresh_token ? "refresh_token" : "access_token");
        return s ? std::string() : s.error().message;
      }();
      // An empty reason means the revocation worked; otherwise the user is told that the session
      // remains, and why.
      if (!why.empty()) failure.message += fmt::format(" {} {}", kGrantSessionLeft, why);
    }
    return failure;
  }
  // The exchange may have taken up to 30 s, so the epoch is checked once more before anything is
  // persisted.
  if (current_auth_epoch() != epoch) return make_error(std::string(kRestartedOtherWay));
  drop_pending_of(state, epoch);
  if (!owner_probe(ctx, app)) return make_error("STORE_BUSY");
  reissue_client_nonce(state);
  // A keychain failure leaves this run signed in; persist_session has logged it.
  (void)persist_session(app, *client, epoch);
  if (auto user = client->user_id()) forget_unfinished_wipe(app.data_dir(), user->str());
  spawn_token_persister(app, client, epoch);
  // Released before the device name is updated, so other sign-in work does not wait for that step,
  // whose outcome does not affect the answer.
  auth.unlock();
  neighbours::update_device_display_name(ctx, *client);
  return ok_status();
}

}  // namespace mvx::session::signin
