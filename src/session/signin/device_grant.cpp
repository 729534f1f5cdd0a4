#include "session/signin/device_grant.h"

#include <mutex>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/error_mappers.h"
#include "platform/matrix/client.h"
#include "platform/matrix/oauth/registration.h"
#include "platform/matrix/oauth/scopes.h"
#include "platform/matrix/oauth/tokens.h"
#include "session/fresh_signin.h"
#include "session/neighbours.h"
#include "session/session_types.h"
#include "session/signin/qr_render.h"
#include "session/signin/signin_common.h"

namespace mvx::session::signin {

namespace {

namespace oauth = matrix::oauth;
using Json = matrix::Json;

std::mutex g_clock_mu;
GrantClock g_clock;

std::chrono::steady_clock::time_point grant_now() {
  std::lock_guard g(g_clock_mu);
  return g_clock ? g_clock() : std::chrono::steady_clock::now();
}

Result<http::Response> post_auth_form(const Context& ctx, const http::Client& http, const std::string& url,
                                      const oauth::Form& form) {
  auto resp = oauth::post_form(ctx.with_timeout(kAuthTimeout), http, url, form);
  if (!resp) return make_error(app::req_err(resp.error()));
  return resp;
}

// Ends the session the auth server made for a sign-in that did not complete (RFC 7009, at the
// revocation endpoint of the server metadata), within its own 15 s: a sign-in that failed for
// being cancelled or late still ends it. Answers why that did not work, or nothing.
std::optional<std::string> end_grant_session(const http::Client& http, const std::string& client_id,
                                             const std::string& token, std::string_view hint) {
  const Context bounded = Context::background().with_timeout(std::chrono::seconds(15));
  auto metadata = discover_with_timeout(bounded, http);
  if (!metadata) return metadata.error().message;
  if (!metadata->revocation_endpoint) return std::string("сервер входа не назвал revocation_endpoint");
  if (Status s = oauth::revoke_token(bounded, http, *metadata->revocation_endpoint, client_id, token, hint); !s)
    return s.error().message;
  return std::nullopt;
}

// RFC 8628: without an interval in the answer the client waits 5 s between polls; each
// "slow_down" adds 5 s for the rest of the sign-in.
constexpr std::chrono::seconds kDefaultPollInterval{5};
constexpr std::chrono::seconds kSlowDownStep{5};

}  // namespace

Result<nlohmann::ordered_json> qr_begin(const Context& ctx, app::AppHandle& app) {
  // Holds auth_lock (prep.auth) until this command answers, on every path.
  PreparedSignin prep = MVX_TRY(prepare_fresh_signin(ctx, app, {.log_tag = "qr"}));
  log_line("[qr] store ready, client built → DCR");
  auto http = signin_http();

  auto metadata = MVX_TRY(discover_with_timeout(ctx, *http));
  if (!metadata.device_authorization_endpoint)
    return make_error("сервер входа не поддерживает вход по коду устройства (нет device_authorization_endpoint)");
  Json doc = MVX_TRY(registration_document(/*device_code=*/true));
  auto reg = oauth::register_client(ctx.with_timeout(kAuthTimeout), *http, metadata, doc);
  if (!reg) return timeout_as(std::move(reg).error(), kAuthTimedOut);
  log_line(fmt::format("[qr] DCR ok client_id={} → POST device_authorization", reg->client_id));

  const std::string scope = oauth::matrix_scope(gen_device_id());
  auto resp = MVX_TRY(post_auth_form(ctx, *http, *metadata.device_authorization_endpoint,
                                     {{"client_id", reg->client_id}, {"scope", scope}}));
  log_line(fmt::format("[qr] device_authorization resp: HTTP {} · {} bytes", resp.status, resp.body.size()));
  // The status is not looked at: only the body decides.
  auto body = matrix::parse_json(resp.body, "device authorization");
  if (!body)
    return make_error(fmt::format(
        "неожиданный ответ /oauth2/device (HTTP {}, не JSON). Возможно, корпоративная сеть/прокси перехватывает {} "
        "— обратитесь к ИТ, чтобы разрешить домен. Тело: {}",
        resp.status, auth_host(), first_chars(resp.body, 160)));
  if (auto error = matrix::string_member(*body, "error")) {
    auto description = matrix::string_member(*body, "error_description");
    if (description && !description->empty())
      return make_error(fmt::format("сервер входа отклонил запрос: {} — {}", *error, *description));
    return make_error(fmt::format("сервер входа отклонил запрос: {}", *error));
  }
  auto device_code = matrix::string_member(*body, "device_code");
  if (!device_code) return make_error("device auth: " + resp.body);
  std::string user_code = matrix::string_member(*body, "user_code").value_or("");
  std::string url = matrix::string_member(*body, "verification_uri_complete")
                        .value_or(matrix::string_member(*body, "verification_uri").value_or(""));
  std::string svg = MVX_TRY(render_qr_bytes(url));
  std::chrono::seconds interval = kDefaultPollInterval;
  if (auto i = matrix::int_member(*body, "interval"); i && *i >= 0) interval = std::chrono::seconds(*i);
  std::optional<std::chrono::seconds> expires_in;
  if (auto e = matrix::int_member(*body, "expires_in"); e && *e > 0) expires_in = std::chrono::seconds(*e);
  // The user code and the device code are secrets of this sign-in: only their sizes go out.
  log_line(fmt::format("[qr] qr_begin OK: vuri_len={} device_code_len={}", url.size(), device_code->size()));

  if (current_auth_epoch() != prep.epoch) return make_error(kSigninRestarted);
  PendingQr pending;
  pending.client_id = reg->client_id;
  pending.device_code = *device_code;
  pending.client = prep.client;
  pending.epoch = prep.epoch;
  const auto now = grant_now();
  pending.token_endpoint = metadata.token_endpoint;
  pending.interval = interval;
  pending.next_poll_at = now + interval;
  if (expires_in) pending.expires_at = now + *expires_in;
  *app.state().pending_qr.lock() = std::move(pending);

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["verificationUrl"] = url;
  out["userCode"] = user_code;
  out["qrSvg"] = svg;
  // How often the UI should poll, and for how long the code is good (seconds; 0: not said).
  out["interval"] = interval.count();
  out["expiresIn"] = expires_in ? expires_in->count() : 0;
  return out;
}

Result<std::string> qr_poll(const Context& ctx, app::AppHandle& app) {
  auto& state = app.state();
  std::string client_id, device_code, token_endpoint;
  uint64_t epoch = 0;
  {
    auto g = state.pending_qr.lock();
    if (!g->has_value()) return make_error(std::string(kNoPendingQr));
    PendingQr& p = **g;
    const auto now = grant_now();
    // The device code's lifetime and the server's interval hold whatever pace the UI polls
    // at: an expired code is not sent again, and a poll before the interval is up does not
    // reach the server (RFC 8628, section 3.5).
    if (now >= p.expires_at) return std::string("expired");
    if (now < p.next_poll_at) return std::string("pending");
    p.next_poll_at = now + p.interval;
    client_id = p.client_id;
    device_code = p.device_code;
    token_endpoint = p.token_endpoint;
    epoch = p.epoch;
  }
  auto http = signin_http();
  auto resp = MVX_TRY(post_auth_form(ctx, *http, token_endpoint,
                                     {{"grant_type", std::string(oauth::kGrantDeviceCode)},
                                      {"device_code", device_code},
                                      {"client_id", client_id}}));
  log_line(fmt::format("[qr] poll resp: HTTP {} · {} bytes", resp.status, resp.body.size()));
  auto body = matrix::parse_json(resp.body, "token");
  if (!body)
    return make_error(fmt::format(
        "неожиданный ответ токен-эндпоинта (HTTP {}, не JSON). Возможно, сеть/прокси перехватывает {}. Тело: {}",
        resp.status, auth_host(), first_chars(resp.body, 160)));
  if (auto error = matrix::string_member(*body, "error")) {
    if (*error == "slow_down") {
      auto g = state.pending_qr.lock();
      if (g->has_value() && (*g)->epoch == epoch) {
        (*g)->interval += kSlowDownStep;
        (*g)->next_poll_at = grant_now() + (*g)->interval;
      }
      return std::string("pending");
    }
    if (*error == "authorization_pending") return std::string("pending");
    if (*error == "access_denied") return std::string("denied");
    if (*error == "expired_token") return std::string("expired");
    return "error: " + *error;
  }
  auto access = matrix::string_member(*body, "access_token");
  if (!access) return make_error("нет access_token");
  auto refresh = matrix::string_member(*body, "refresh_token");
  // From here on the auth server has made a session (a device) for this sign-in: when the
  // sign-in does not complete, that session is ended again (below).
  auto completed = [&]() -> Result<std::string> {
    if (current_auth_epoch() != epoch) {
      log_line("[qr] poll: stale epoch после токена — прекращаю без записи");
      return std::string("cancelled");
    }

    http::Request who;
    who.url = MVX_TRY(homeserver_url(ctx)) + "/_matrix/client/v3/account/whoami";
    who.bearer = *access;
    who.fail_on_status = false;
    who.timeout = kAuthTimeout;
    auto who_resp = http->send(ctx, who);
    if (!who_resp) return make_error(app::req_err(who_resp.error()));
    log_line("[qr] poll: token ok, whoami: " + first_chars(who_resp->body, 200));
    Json me = MVX_TRY(matrix::parse_json(who_resp->body, "whoami"));
    auto user = matrix::string_member(me, "user_id");
    if (!user) return make_error("whoami: нет user_id");
    auto device = matrix::string_member(me, "device_id");
    if (!device || device->empty()) return make_error("whoami: нет device_id");
    matrix::UserId user_id = MVX_TRY(matrix::UserId::parse(*user));
    log_line(fmt::format("[qr] poll: token+whoami ok, building FRESH client for restore user={} device={}", *user,
                         *device));

    auto auth = MVX_TRY(state.auth_lock.lock(ctx));
    if (current_auth_epoch() != epoch) {
      log_line("[qr] poll: stale epoch под guard'ом — прекращаю без записи");
      return std::string("cancelled");
    }
    // Only the poll that takes the entry out may go on: a second poll of the same sign-in (it
    // got the tokens too, or came in after this one) finds nothing and must not install a
    // second client.
    std::optional<PendingQr> taken;
    {
      auto g = state.pending_qr.lock();
      if (g->has_value() && (*g)->epoch == epoch) {
        taken = std::move(**g);
        g->reset();
      }
    }
    if (!taken) return make_error(std::string(kNoPendingQr));
    taken.reset();  // releases the client of qr_begin and with it the store

    auto client = MVX_TRY(build_client_loop(ctx, app, epoch, {.log_tag = "qr", .wipe_before_each = false}));
    auto metadata = MVX_TRY(discover_with_timeout(ctx, *http));
    matrix::Session session{user_id, *device, *access, refresh,
                            matrix::OAuthSessionInfo{client_id, metadata.issuer, metadata.token_endpoint}};
    if (auto restored = client->restore_session(ctx, std::move(session)); !restored) {
      log_line(fmt::format("[qr] restore_session FAILED: {}", restored.error().message));
      return std::move(restored).error();
    }
    log_line("[qr] poll: session restored ✓ — LOGIN COMPLETE");
    if (current_auth_epoch() != epoch) {
      log_line("[qr] poll: stale epoch после restore — сессию НЕ пишу");
      return std::string("cancelled");
    }
    MVX_TRY(commit_signin(ctx, app, client, epoch));
    state.msc_check_code.lock()->reset();
    auth.unlock();
    neighbours::update_device_display_name(ctx, *client);
    return std::string("ok");
  }();
  // A poll that found the sign-in taken by another poll leaves the tokens alone: they may be
  // that poll's own.
  const bool taken_elsewhere = !completed && completed.error().message == kNoPendingQr;
  if ((completed && *completed == "ok") || taken_elsewhere) return completed;
  auto why = end_grant_session(*http, client_id, refresh.value_or(*access), refresh ? "refresh_token" : "access_token");
  if (!why) {
    log_line("[qr] вход не завершён — созданная для него сессия закрыта");
    return completed;
  }
  log_line("[qr] вход не завершён, сессия сервера входа не закрыта: " + *why);
  if (completed) return completed;
  Error failure = completed.error();
  failure.message += fmt::format(" {} {}", kGrantSessionLeft, *why);
  return failure;
}

void set_device_grant_clock(GrantClock clock) {
  std::lock_guard g(g_clock_mu);
  g_clock = std::move(clock);
}

}  // namespace mvx::session::signin
