/*
 * Ends the local session, either as a logout or as a reset that clears the local data as well.
 * Both commands check that this instance holds the store, wait for auth_lock, check ownership
 * again, move the epoch and run the shared teardown before they wipe user files. Logout also makes
 * sure after the wait that the slot still holds the session it was asked to end, and tries to end
 * it on the server while a client is at hand. Later failures do not stop the cleanup; they are
 * collected and one of them is answered at the end.
 */
#include "session/logout.h"

#include <initializer_list>
#include <iostream>
#include <string_view>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "platform/http/http.h"
#include "platform/matrix/client.h"
#include "platform/matrix/oauth/metadata.h"
#include "platform/matrix/oauth/tokens.h"
#include "session/auth_epoch.h"
#include "session/client_access.h"
#include "session/fresh_signin.h"
#include "session/local_files.h"
#include "session/neighbours.h"
#include "session/owner_probe.h"
#include "session/storecrypto.h"
#include "session/storelock.h"
#include "session/unfinished_wipes.h"

namespace mvx::session {

namespace fs = std::filesystem;
namespace nb = neighbours;

namespace {

void log_out(const std::string& line) { std::cout << line << std::endl; }

// Ends the session on the server. A homeserver that delegates its sign-in knows no logout of
// its own for the sessions of the authorization server: those end when their token is revoked
// there (RFC 7009), which also removes the device. A session of the homeserver's own login
// ends with its logout.
Status end_server_session(const Context& ctx, matrix::Client& client) {
  const auto current = client.session();
  // With no session, or one that did not come from OAuth, the homeserver's own logout is the way
  // out.
  if (!current || !current->is_oauth()) return client.logout(ctx);
  http::Client http;
  // The issuer kept with the session is asked directly; only when it is empty is the metadata
  // discovered through the homeserver.
  auto metadata = current->oauth->issuer.empty()
                      ? matrix::oauth::discover_metadata(ctx, http, client.homeserver_url())
                      : matrix::oauth::fetch_issuer_metadata(ctx, http, current->oauth->issuer);
  if (!metadata) return std::move(metadata).error();
  if (!metadata->revocation_endpoint) return make_error("the sign-in server offers no token revocation");
  // The refresh token is preferred, and the same flag picks the type hint, so the hint agrees with
  // the token sent.
  const bool refresh = current->refresh_token.has_value();
  MVX_TRY(matrix::oauth::revoke_token(ctx, http, *metadata->revocation_endpoint, current->oauth->client_id,
                                      refresh ? *current->refresh_token : current->access_token,
                                      refresh ? "refresh_token" : "access_token"));
  // As after the homeserver's logout: the requests still in flight end as not signed in, not
  // with a refused token that would read as an expired session.
  client.forget_session();
  return ok_status();
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Whether an entry of `dir` has a name beginning with one of `prefixes` (a directory that
// cannot be listed has none).
bool has_entry_starting(const fs::path& dir, std::initializer_list<std::string_view> prefixes) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (auto p : prefixes)
      if (name.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

// Anything malformed gives no nonce: a missing text, "", "+", "-1" or "12a". "+42" gives 42.
std::optional<uint64_t> parse_session_nonce(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. For the last digit of 18446744073709551615, v is
    // 1844674407370955161 and the limit (UINT64_MAX - 5) / 10 is the same number, so it passes;
    // with a final 6 the limit is one lower and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The order matters: the tasks fed by the client end first, then the slot is emptied and sync
// stopped, and only then is the store deleted, so nothing still writes to it. The caller must hold
// auth_lock and have moved the epoch.
bool session_teardown(const Context& ctx, app::AppHandle& app, bool reset) {
  auto& state = app.state();
  teardown_session_tasks(ctx, app);
  empty_session_slots(state, true, /*stop_sync=*/true);
  const bool dropped = drop_stored_session_and_store(app);
  if (reset) {
    remove_quietly(phone_device_path(app.data_dir()));
    if (Status s = storecrypto::clear_passcode(); !s)
      log_out("[reset] код блокировки снять не удалось: " + s.error().message);
  }
  state.mail_session_swept.store(false, std::memory_order_release);
  (void)nb::ensure_mail_key(ctx, state);
  return dropped;
}

LogoutAnswer logout(const Context& ctx, app::AppHandle& app, std::optional<bool> voluntary_arg,
                    const std::optional<std::string>& session) {
  auto& state = app.state();
  const bool voluntary = voluntary_arg.value_or(true);
  const auto nonce = parse_session_nonce(session);
  const auto data = app.data_dir();
  if (!storelock::held_now(data)) return false;

  // Records which session is meant before waiting for auth_lock. A nonce from the UI wins; without
  // one the generation now in the slot is taken. If the slot holds 7 and a sign-in installs 8
  // during the wait, the later comparison refuses the logout instead of ending the new session.
  std::optional<uint64_t> expected;
  ClientPtr noted;
  {
    auto g = state.client_slot.lock();
    if (g->has_value() && (*g)->client) {
      noted = (*g)->client;
      expected = nonce ? nonce : std::optional<uint64_t>((*g)->generation);
      if ((*g)->generation != *expected) noted.reset();  // may not serve the server logout
    } else {
      expected = nonce;
    }
  }
  // With neither a nonce nor a client there is no generation to compare, so the epoch shows
  // whether another attempt started during the wait.
  const uint64_t noted_epoch = current_auth_epoch();

  auto auth = state.auth_lock.lock(ctx);
  if (!auth) return auth.error().message;
  // The wait may have been long, so ownership of the store is probed again before anything is
  // changed.
  if (!owner_probe(ctx, app)) {
    log_out("[session] logout: стор забрал другой экземпляр Morvex — ничего не делаем");
    return false;
  }
  std::optional<std::string> refusal;
  {
    auto g = state.client_slot.lock();
    if (g->has_value() && (*g)->client) {
      if (!expected || *expected != (*g)->generation) {
        refusal = "слот держит другую сессию";
        // The session in the slot stays in use, so its mini-apps must not remain blocked.
        nb::MINIAPP_BLOCKED.store(false, std::memory_order_release);
      }
    } else if (!expected && current_auth_epoch() != noted_epoch) {
      refusal = "пустой слот, вход в полёте";
    }
  }
  if (refusal) {
    log_out(fmt::format("[session] logout aborted ({}): сессия сменилась, пока выход ждал auth_flow — команду выдала прежняя",
                        *refusal));
    return false;
  }

  // Moved only after every refusal above, so a refused logout does not cancel a sign-in in
  // progress.
  bump_auth_epoch();
  block_miniapps(app);

  // Must be taken before the teardown empties the slot. If the slot was emptied during the wait,
  // the client noted earlier still lets the server session be ended.
  ClientPtr server_client = client_from(state).value_or(nullptr);
  if (!server_client) server_client = noted;
  std::optional<std::string> user_id;
  if (server_client) {
    if (auto id = server_client->user_id()) user_id = id->str();
    // The time limit keeps an unreachable server from holding up the local cleanup; a failure here
    // is only logged.
    Status s = end_server_session(ctx.with_timeout(std::chrono::seconds(15)), *server_client);
    if (s) {
      log_out("[session] server logout ok — device removed");
    } else {
      if (s.error().is(ErrorKind::Timeout))
        log_out("[session] server logout timed out (device may linger) — продолжаю локальную очистку");
      else
        log_out("[session] server logout failed (device may linger): " + s.error().message);
      // The server may still keep the device, so its saved identity is not left for another phone
      // sign-in.
      remove_quietly(phone_device_path(data));
    }
  } else {
    log_out("[session] logout: клиента для серверного отзыва нет — токен закрываемой сессии доживёт до TTL");
  }
  // These references are released before the teardown, so this function does not keep the client
  // alive while its store is deleted.
  server_client.reset();
  noted.reset();

  const bool dropped = session_teardown(ctx, app, false);
  auto kv = nb::kv_hooks();
  std::optional<std::string> failure;
  std::optional<std::string> just_failed;  // this logout's own wipe, remembered as unfinished
  if (voluntary) {
    bool gone;
    Status mail = ok_status();
    if (user_id) {
      mail = nb::mail_wipe_path(state, nb::mail_cache_path(data, *user_id), nb::mail_attach_dir(data, *user_id));
      const auto path = nb::secure_kv_path(data, *user_id);
      (void)kv.wipe_path(state, path);
      // The wipe's own result is ignored; what counts is whether the files are gone.
      gone = nb::kv_files_gone(path);
      if (!mail || !gone) {
        // Remembering the user lets a later command finish the wipe.
        remember_unfinished_wipe(data, *user_id);
        just_failed = user_id;
      }
    } else {
      mail = nb::mail_wipe_current(state);
      gone = kv.wipe_current(state);
    }
    // Leftover key-value files outrank a mail error, as only one text can be answered.
    if (!gone)
      failure = std::string(kLogoutKvLeft);
    else if (!mail)
      failure = mail.error().message;
  } else {
    // The session ended without the user asking for it, so the caches and drafts stay; only opened
    // temporary files and stale download parts are cleaned up.
    nb::mail_bump_epoch(state);
    kv.bump_epoch(state);
    if (user_id) {
      nb::clean_open_temp(nb::mail_attach_dir(data, *user_id));
      nb::clean_stale_download_parts(nb::mail_attach_dir(data, *user_id));
    }
    log_out("[session] involuntary logout — зашифрованный per-user кэш и черновики сохранены до следующего входа");
  }
  // Wipes of earlier commands that gave up (not this one's again: it was just waited for).
  const auto earlier = finish_unfinished_wipes(ctx, app, just_failed);
  // Leftovers of earlier commands are reported only when this logout has no failure of its own.
  if (!failure && earlier.kv_left) failure = std::string(kLogoutKvLeft);
  if (!failure && earlier.mail_error) failure = *earlier.mail_error;
  nb::remove_opened_files();
  // Checked after all the wipes, so they run even when the session could not be dropped, yet this
  // error comes before the others.
  if (!dropped) return std::string(kSessionNotDropped);
  if (failure) return *failure;
  return true;
}

std::optional<std::string> reset_local_data_and_relogin(const Context& ctx, app::AppHandle& app) {
  auto& state = app.state();
  const auto data = app.data_dir();
  if (!storelock::held_now(data)) return std::string("STORE_BUSY");
  auto auth = state.auth_lock.lock(ctx);
  if (!auth) return auth.error().message;
  if (!owner_probe(ctx, app)) return std::string("STORE_BUSY");
  // Read before the teardown, which empties the slot the user id comes from.
  const auto user_id = current_user_id(state);
  bump_auth_epoch();
  block_miniapps(app);
  const bool dropped = session_teardown(ctx, app, true);

  auto kv = nb::kv_hooks();
  bool outcome = true;
  Status mail = ok_status();
  std::optional<std::string> just_failed;
  if (user_id) {
    mail = nb::mail_wipe_path(state, nb::mail_cache_path(data, *user_id), nb::mail_attach_dir(data, *user_id));
    const auto path = nb::secure_kv_path(data, *user_id);
    // The files are looked for only when the wipe reports failure; if they are gone anyway, it
    // counts as done.
    if (!kv.wipe_path(state, path)) outcome = nb::kv_files_gone(path);
    if (!mail || !outcome) {
      remember_unfinished_wipe(data, *user_id);
      just_failed = user_id;
    }
  } else {
    mail = nb::mail_wipe_current(state);
    const bool wiped = kv.wipe_current(state);
    // With no user id there is no single path to wipe, so the mail caches of every user are
    // removed.
    nb::wipe_all_mail_caches(data);
    // A failed wipe counts only if some "secure-kv-" entry is still in the data directory.
    if (!wiped && has_entry_starting(data, {"secure-kv-"})) outcome = false;
    // What the wipe of the open cache left, the removal of every mail file may still take.
    if (!mail && !has_entry_starting(data, {"mail-cache-", "mail-attach-"})) mail = ok_status();
  }
  const auto earlier = finish_unfinished_wipes(ctx, app, just_failed);
  if (earlier.kv_left) outcome = false;
  if (mail && earlier.mail_error) mail = make_error(*earlier.mail_error);
  if (!dropped) return std::string(kSessionNotDropped);
  // The teardown does not report store wipe errors, so a store that could not be deleted is
  // noticed here.
  if (exists_now(store_dir_path(data))) return std::string(kResetStoreLeft);
  if (!outcome) return std::string(kResetKvLeft);
  if (!mail) return mail.error().message;
  return std::nullopt;
}

}  // namespace mvx::session
