#include "session/signin/phone.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/file_util.h"
#include "app/app_state.h"
#include "app/error_mappers.h"
#include "platform/matrix/client.h"
#include "platform/matrix/oauth/login.h"
#include "platform/matrix/store.h"
#include "platform/settings/settings.h"
#include "session/device_name.h"
#include "session/fresh_signin.h"
#include "session/local_files.h"
#include "session/neighbours.h"
#include "session/owner_probe.h"
#include "session/signin/signin_common.h"
#include "session/storecrypto.h"
#include "session/storelock.h"

namespace mvx::session::signin {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds kBackendTimeout{20000};
constexpr std::chrono::milliseconds kTokenLoginTimeout{30000};
constexpr std::string_view kTokenLoginTimedOut = "Нет связи: сервер входа не ответил. Попробуйте снова.";
constexpr std::chrono::milliseconds kDeviceEndTimeout{15000};

// Each verify takes a ticket; a verify whose ticket is no longer the latest when the backend
// has answered was overtaken by a newer one and stops.
std::atomic<uint64_t> PHONE_VERIFY_SEQ{0};

// The sign-in code goes there and tokens come back: the origin is held to the credential rule.
Result<std::string> backend_url(std::string_view path) {
  return MVX_TRY(settings::credential_base("mailOrigin", settings::current().mail_origin, false)) + std::string(path);
}

std::string backend_host() {
  std::string o = settings::current().mail_origin;
  size_t start = o.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = o.find_first_of(":/?#", start);
  return o.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct BackendAnswer {
  long status = 0;
  size_t bytes = 0;
  Json body;
};

// POSTs a JSON body to the backend (20 s for the whole request) and parses the answer.
Result<BackendAnswer> post_backend(const Context& ctx, std::string_view path, const Json& body,
                                   std::string_view what) {
  const std::string url = MVX_TRY(backend_url(path));
  http::Client http;
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.fail_on_status = false;
  req.timeout = kBackendTimeout;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body.dump();
  auto resp = http.send(ctx, req);
  if (!resp) return make_error(fmt::format(fmt::runtime(kNoNetwork), app::req_err(resp.error())));
  BackendAnswer out{resp->status, resp->body.size(), Json()};
  if (what == "start") log_line(fmt::format("[phone] login/start resp: HTTP {}", resp->status));
  else log_line(fmt::format("[phone] login/verify resp: HTTP {} · {} bytes", resp->status, resp->body.size()));
  out.body = Json::parse(resp->body, nullptr, false);
  if (out.body.is_discarded())
    return make_error(fmt::format(
        "неожиданный ответ сервера входа (HTTP {}, не JSON). Возможно, корпоративная сеть/прокси перехватывает {}.",
        resp->status, backend_host()));
  return out;
}

std::optional<std::string> str(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

uint32_t capped(const Json& obj, const char* key, uint32_t fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !app::is_whole_non_negative(*it)) return fallback;
  return static_cast<uint32_t>(std::min<uint64_t>(it->get<uint64_t>(), 3600));
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::optional<Identity> stored_identity(app::AppHandle& app) {
  auto json = storecrypto::load_session_json(session_path(app.data_dir()));
  if (!json) return std::nullopt;
  return session_identity_from_json(*json);
}

// The token exchange of the login-token answer: who signed in, and the device's tokens.
struct TokenLogin {
  Identity identity;
  std::string access_token;
  std::optional<std::string> refresh_token;
};

Result<TokenLogin> login_with_token(const Context& ctx, const std::string& homeserver, const std::string& token,
                                    const std::string& device_name, const std::optional<Identity>& sticky) {
  Json body{{"type", "m.login.token"}, {"token", token}, {"initial_device_display_name", device_name},
            {"refresh_token", true}};
  if (sticky) body["device_id"] = sticky->second;
  http::Client http;
  http::Request req;
  req.method = "POST";
  req.url = homeserver + "/_matrix/client/v3/login";
  req.timeout = kTokenLoginTimeout;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body.dump();
  auto resp = http.send(ctx, req);
  if (!resp) return timeout_as(std::move(resp).error(), kTokenLoginTimedOut);
  auto answer = matrix::parse_json(resp->body, "login");
  if (!answer) return std::move(answer).error();
  auto user = matrix::string_member(*answer, "user_id");
  auto device = matrix::string_member(*answer, "device_id");
  auto access = matrix::string_member(*answer, "access_token");
  if (!user || !device || device->empty() || !access) return make_error("login: ответ без user_id/device_id/access_token");
  return TokenLogin{{*user, *device}, *access, matrix::string_member(*answer, "refresh_token")};
}

// A sign-in that fails once a device exists for it (the backend made it, or the login token
// did) ends that device with its own token, so that no live device is left behind; when that
// does not work the answer says so. The sticky device is never ended: it is the one the stored
// session (and maybe the running one) still uses.
Error end_device_after(const std::string& homeserver, const std::string& access_token,
                       bool sticky_device, Error failure) {
  if (sticky_device) return failure;
  http::Client http;
  http::Request req;
  req.method = "POST";
  req.url = homeserver + "/_matrix/client/v3/logout";
  req.bearer = access_token;
  req.timeout = kDeviceEndTimeout;
  req.fail_on_status = false;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = "{}";
  // A bound of its own, apart from the caller's context: a sign-in that failed because it
  // was cancelled or ran out of time still ends the device it made.
  auto resp = http.send(Context::background().with_timeout(kDeviceEndTimeout), req);
  std::string why;
  if (!resp)
    why = app::req_err(resp.error());
  else if (resp->status < 200 || resp->status > 299)
    why = fmt::format("HTTP {}", resp->status);
  if (why.empty()) {
    log_line("[phone] вход не завершён — созданное для него устройство выведено");
    return failure;
  }
  log_line(fmt::format("[phone] вход не завершён, устройство не выведено: {}", why));
  failure.message += fmt::format(" {} {}", kDeviceLeft, why);
  return failure;
}

struct PhoneVerifyTicket {
  uint64_t epoch = 0;   // AUTH_EPOCH when the verify began
  uint64_t ticket = 0;  // its PHONE_VERIFY_SEQ ticket
};

// From the checked identity on: takes auth_lock, replaces the running session and commits.
Status finish_phone_signin(const Context& ctx, app::AppHandle& app, const std::string& homeserver,
                           PhoneVerifyTicket noted, const std::optional<Identity>& sticky, const Identity& identity,
                           const std::string& access_token, const std::optional<std::string>& refresh_token);

}  // namespace

nlohmann::ordered_json phone_start_dto(const Json& answer) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["verificationRef"] = str(answer, "verification_ref").value_or("");
  out["expiresIn"] = capped(answer, "expires_in", 600);
  out["resendAfter"] = capped(answer, "resend_after", 30);
  out["phoneMasked"] = str(answer, "phone_masked").value_or("");
  auto it = answer.find("code_length");
  if (it != answer.end() && app::is_whole_non_negative(*it) && it->get<uint64_t>() >= 1 && it->get<uint64_t>() <= 8)
    out["codeLength"] = it->get<uint64_t>();
  else
    out["codeLength"] = nullptr;
  return out;
}

Result<nlohmann::ordered_json> phone_login_start(const Context& ctx, app::AppHandle& app, const std::string& phone) {
  if (!storelock::held_now(app.data_dir())) return make_error("STORE_BUSY");
  BackendAnswer a = MVX_TRY(post_backend(ctx, "/v1/auth/phone/login/start",
                                         Json{{"phone", trim_unicode_space(phone)}}, "start"));
  if (a.status == 200 && str(a.body, "verification_ref")) return phone_start_dto(a.body);
  return make_error(app::phone_api_err(a.body, "Не удалось отправить код. Попробуйте позже."));
}

Status phone_login_verify(const Context& ctx, app::AppHandle& app, const std::string& verification_ref,
                          const std::string& code, const std::optional<std::string>& device_name) {
  if (!storelock::held_now(app.data_dir())) return make_error("STORE_BUSY");
  // Nothing of the running session is touched before the backend has accepted the code: a
  // wrong code leaves the session, its token persister and the mini-apps as they were. A
  // newer sign-in (any kind) started meanwhile still wins: the epoch and the ticket noted
  // here are compared once the backend has answered.
  const uint64_t ticket = PHONE_VERIFY_SEQ.fetch_add(1, std::memory_order_acq_rel) + 1;
  const uint64_t noted_epoch = current_auth_epoch();
  auto sticky = sticky_reuse_eligible(app);
  std::string name = device_name ? trim_unicode_space(*device_name) : std::string();
  if (name.empty()) name = build_device_display_name();

  // The homeserver that gets the new credentials is known before the backend makes a device:
  // a failed discovery leaves no device behind, and no token goes to a guessed host.
  const std::string homeserver = MVX_TRY(homeserver_url(ctx));

  Json body{{"verification_ref", verification_ref}, {"code", trim_unicode_space(code)}, {"device_name", name}};
  if (sticky) body["device_id"] = sticky->second;
  BackendAnswer a = MVX_TRY(post_backend(ctx, "/v1/auth/phone/login/verify", body, "verify"));
  if (a.status != 200) return make_error(app::phone_api_err(a.body, "Неверный код или номер не найден."));

  // Who actually signed in, as the homeserver sees the new tokens: the device-reuse decision
  // rests on that, not on what the backend claims.
  auto access = str(a.body, "access_token");
  auto user = str(a.body, "user_id");
  auto device = str(a.body, "device_id");
  Identity identity;
  std::string access_token;
  std::optional<std::string> refresh_token;
  if (access && user && device && !device->empty()) {
    access_token = *access;
    // The token's own device, once the homeserver named it; until then the one claimed.
    std::string token_device = *device;
    auto checked = [&]() -> Status {
      MVX_TRY(matrix::UserId::parse(*user));
      auto http = signin_http();
      auto me = MVX_TRY(matrix::oauth::whoami_with(ctx.with_timeout(kTokenLoginTimeout), *http, homeserver, *access));
      if (me.device_id) token_device = *me.device_id;
      if (me.user_id.str() != *user || me.device_id.value_or("") != *device)
        return make_error("сервер входа выдал токен другого пользователя или устройства — вход отменён");
      return ok_status();
    }();
    if (!checked)
      return end_device_after(homeserver, access_token, sticky && sticky->second == token_device,
                              std::move(checked).error());
    identity = {*user, *device};
    refresh_token = str(a.body, "refresh_token");
  } else if (auto token = str(a.body, "login_token")) {
    TokenLogin login = MVX_TRY(login_with_token(ctx, homeserver, *token, name, sticky));
    if (auto parsed = matrix::UserId::parse(login.identity.first); !parsed)
      return end_device_after(homeserver, login.access_token, sticky && *sticky == login.identity,
                              std::move(parsed).error());
    identity = login.identity;
    access_token = login.access_token;
    refresh_token = login.refresh_token;
  } else {
    return make_error(app::phone_api_err(a.body, "Не удалось войти."));
  }

  Status done = finish_phone_signin(ctx, app, homeserver, {noted_epoch, ticket}, sticky, identity, access_token,
                                    refresh_token);
  if (!done)
    return end_device_after(homeserver, access_token, sticky && *sticky == identity, std::move(done).error());
  return ok_status();
}

namespace {

Status finish_phone_signin(const Context& ctx, app::AppHandle& app, const std::string& homeserver,
                           PhoneVerifyTicket noted, const std::optional<Identity>& sticky, const Identity& identity,
                           const std::string& access_token, const std::optional<std::string>& refresh_token) {
  auto& state = app.state();
  auto auth = MVX_TRY(state.auth_lock.lock(ctx));
  if (current_auth_epoch() != noted.epoch || PHONE_VERIFY_SEQ.load(std::memory_order_acquire) != noted.ticket)
    return make_error(kSigninRestarted);
  // The sign-in goes ahead: from here on it replaces the running session.
  const uint64_t epoch = bump_auth_epoch();
  block_miniapps(app);

  auto client = MVX_TRY(phone_prepare_client(ctx, app, epoch, sticky, identity));
  if (client->homeserver_url() != homeserver)
    return make_error("сервер Matrix сменился во время входа — повторите");
  matrix::UserId user_id = MVX_TRY(matrix::UserId::parse(identity.first));
  MVX_TRY(client->restore_session(ctx, matrix::Session{user_id, identity.second, access_token, refresh_token, {}}));
  auto signed_user = client->user_id();
  if (!signed_user) return make_error("после входа нет user_id");
  auto signed_device = client->device_id();
  if (!signed_device || signed_device->empty()) return make_error("после входа нет device_id");
  log_line(fmt::format("[phone] login ok user={} device={}", signed_user->str(), *signed_device));
  if (current_auth_epoch() != epoch) return make_error(kSigninRestarted);
  if (!owner_probe(ctx, app)) return make_error("STORE_BUSY");
  save_sticky_phone_device(app, signed_user->str(), *signed_device);
  MVX_TRY(commit_signin(ctx, app, client, epoch));
  // The session just stored replaces whatever "pending-logout" was meant to drop.
  if (stored_session_matches(app, Identity{signed_user->str(), *signed_device}) == Tri::Yes)
    remove_quietly(logout_marker_path(app.data_dir()));
  auth.unlock();
  neighbours::update_device_display_name(ctx, *client);
  return ok_status();
}

}  // namespace

std::optional<Identity> sticky_reuse_eligible(app::AppHandle& app) {
  const fs::path file = phone_device_path(app.data_dir());
  auto text = read_file(file);
  if (!text) return std::nullopt;
  if (keychain_locked_encrypted_store(app)) return std::nullopt;
  auto drop = [&]() -> std::optional<Identity> {
    remove_quietly(file);
    return std::nullopt;
  };
  Json j = Json::parse(*text, nullptr, false);
  auto user = str(j, "user_id");
  auto device = str(j, "device_id");
  if (!user || user->empty() || !device || device->empty()) return drop();
  if (exists_now(logout_marker_path(app.data_dir()))) return drop();
  std::error_code ec;
  const fs::path crypto_db = store_dir_path(app.data_dir()) / std::string(matrix::kStateDbFileName);
  if (!fs::is_regular_file(crypto_db, ec) || fs::file_size(crypto_db, ec) == 0 || ec) return drop();
  auto stored = stored_identity(app);
  if (!stored || stored->first != *user || stored->second != *device) return drop();
  return Identity{*user, *device};
}

void save_sticky_phone_device(app::AppHandle& app, const std::string& user_id, const std::string& device_id) {
  make_dirs(app.data_dir());
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["device_id"] = device_id;
  j["user_id"] = user_id;
  const fs::path file = phone_device_path(app.data_dir());
  if (!app::write_private_file(file, j.dump())) log_line(fmt::format("[phone] sticky device_id не сохранён: {}", "запись не удалась: " + file.string()));
}

Result<std::shared_ptr<matrix::Client>> phone_prepare_client(const Context& ctx, app::AppHandle& app, uint64_t epoch,
                                                            const std::optional<Identity>& sticky,
                                                            const Identity& signed_in) {
  auto& state = app.state();
  if (!storelock::held_now(app.data_dir())) return make_error("STORE_BUSY");
  if (keychain_locked_encrypted_store(app)) return make_error("KEYCHAIN_LOCKED");
  // The store holds the sticky device's encryption state; it may serve only that very device.
  const bool reuse = !exists_now(logout_marker_path(app.data_dir())) && sticky && *sticky == signed_in &&
                     stored_session_matches(app, signed_in) == Tri::Yes;
  std::optional<std::string> previous = current_user_id(state);
  if (!previous) {
    // Signed out, but a previous user's data may still be on disk.
    if (auto stored = stored_identity(app)) previous = stored->first;
  }
  if (current_auth_epoch() != epoch) return make_error(kSigninRestarted);
  teardown_session_tasks(ctx, app);
  if (current_auth_epoch() != epoch) return make_error(kSigninRestarted);
  empty_session_slots(state, true);
  state.msc_check_code.lock()->reset();
  if (reuse) {
    finish_wipes_before_signin(ctx, app);
    return build_client_loop(ctx, app, epoch, {.log_tag = "phone", .wipe_before_each = false});
  }

  if (!drop_stored_session_and_store(app)) return make_error(std::string(kPreviousSessionNotCleared));
  remove_quietly(phone_device_path(app.data_dir()));
  state.mail_session_swept.store(false, std::memory_order_release);
  (void)neighbours::ensure_mail_key(ctx, state);
  wipe_previous_mail(ctx, app, previous);
  return build_client_loop(ctx, app, epoch, {.log_tag = "phone", .wipe_before_each = true});
}

}  // namespace mvx::session::signin
