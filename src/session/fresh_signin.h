// Fresh sign-in preparation: what every sign-in command runs before it signs in, and what it
// runs after. Written for the sign-in flows (device grant, QR from a signed-in device, browser,
// phone); logout and reset share the teardown pieces.
//
// The login epoch (AUTH_EPOCH, session/auth_epoch.h) identifies one sign-in attempt. The
// preparation moves it and hands the new value back; every later step of the command, and
// every task it starts, compares against it and stops with kSigninRestarted
// ("вход перезапущен — повторите") once another sign-in, logout, reset or restore moved it.
//
// Typical device-grant / QR command:
//
//   auto prep = session::prepare_fresh_signin(ctx, app, {.log_tag = "qr"});
//   if (!prep) return prep.error();          // "STORE_BUSY", kSigninRestarted, build errors,
//                                            // kPreviousSessionNotCleared
//   // prep->auth holds auth_lock until it is destroyed (keep it until the command answers)
//   ... sign the empty prep->client in ...
//   MVX_TRY(session::commit_signin(ctx, app, prep->client, prep->epoch));
//
// Browser sign-in: prepare_light_signin() keeps the store and the mail cache and builds once.
// Phone sign-in: runs its own variant from the pieces below (teardown_session_tasks,
// empty_session_slots, drop_stored_session_and_store, wipe_previous_mail, build_client_loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/matrix/client_fwd.h"
#include "platform/runtime/context.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/result.h"
#include "session/auth_epoch.h"
#include "session/build_client.h"
#include "session/client_access.h"
#include "session/stored_session.h"
#include "session/token_persister.h"

namespace mvx::app {
struct AppState;
class AppHandle;
}  // namespace mvx::app

namespace mvx::session {

// The answer when the stored session of the previous user could neither be cleared from the
// keychain nor marked for dropping at the next start: signing in now would leave that session
// to be restored onto a wiped client store.
inline constexpr std::string_view kPreviousSessionNotCleared =
    "не удалось безопасно очистить прежнюю сессию (хранилище ключей/диск недоступны) — повторите";

inline constexpr std::chrono::milliseconds kBuildRetryDelay{800};
inline constexpr int kBuildAttempts = 12;

struct FreshSigninOptions {
  std::string log_tag = "qr";     // tag of the build-loop lines: "[{tag}] store not ready ..."
  bool clear_msc_check_code = false;  // msc4108_begin: drop the old check-code sender
};

// What a successful preparation hands over. `auth` holds auth_lock; keep it until the command
// answers (moving it out is fine; destroying it releases the lock).
struct PreparedSignin {
  rt::AsyncMutex<std::monostate>::Guard auth;
  uint64_t epoch = 0;
  std::shared_ptr<matrix::Client> client;     // built on an empty store, not installed
  std::optional<std::string> previous_user;   // the user id of the session torn down, if any
};

// The full form, in this order: store-lock check ("STORE_BUSY"); take auth_lock; move
// AUTH_EPOCH (the attempt's epoch), block mini-apps, move MINIAPP_GEN, close mini-app windows;
// epoch check; (option) empty msc_check_code; note the previous user; tear down the open
// timeline, the token persister, the unable-to-decrypt hook and the QR sign-in task; epoch
// check; empty the client slot, clear sync_running, drop pending_qr and stale pending_oauth;
// drop the stored session (kPreviousSessionNotCleared when neither the keychain clear nor the
// "pending-logout" marker worked — nothing is wiped then); delete the store marker and the
// store; re-arm the mail sweep; hand the store key out; wipe the previous user's mail cache;
// then the build loop (epoch check, wipe the store, build; up to 12 attempts 800 ms apart
// while the old store is still held: a store-lock error, or a text with "already exists").
Result<PreparedSignin> prepare_fresh_signin(const Context& ctx, app::AppHandle& app,
                                            const FreshSigninOptions& options = {});

// The light form (browser sign-in start): store-lock check; take auth_lock; move AUTH_EPOCH,
// block and close mini-apps; tear down timeline, persister, hook, QR task; empty the slot,
// clear sync_running and pending_qr (pending_oauth is left alone); one build without wiping.
Result<PreparedSignin> prepare_light_signin(const Context& ctx, app::AppHandle& app);

// The end of every sign-in, under the caller's auth_lock: epoch check (kSigninRestarted);
// owner_probe ("STORE_BUSY"); persist_session — its failure is answered and nothing is
// installed; the signed-in user's remembered unfinished wipe is dropped (unfinished_wipes.h);
// spawn_token_persister; MINIAPP_BLOCKED = false; set_client.
Status commit_signin(const Context& ctx, app::AppHandle& app, std::shared_ptr<matrix::Client> client,
                     uint64_t epoch);

// ---- pieces ------------------------------------------------------------------------------

// MINIAPP_BLOCKED = true, MINIAPP_GEN + 1, close the mini-app windows.
void block_miniapps(app::AppHandle& app);

// Tears down what the old client feeds, each awaited, in this order: the open timeline, the
// token persister, the unable-to-decrypt hook, the QR sign-in task. Move AUTH_EPOCH first.
void teardown_session_tasks(const Context& ctx, app::AppHandle& app);

// Empties the client slot, clears sync_running, drops pending_qr and (when asked) a pending
// browser sign-in of an older epoch. With `stop_sync`, the sync engine is stopped through
// stop_sync_task (12 s) right after its flag is cleared, so it has ended before anything
// deletes the store it writes (logout and reset).
void empty_session_slots(app::AppState& state, bool drop_stale_oauth, bool stop_sync = false);

// set_logout_and_clear_session; when it answered true, deletes "matrix-encrypted-v1" and wipes
// the client store (errors ignored). Answers what set_logout_and_clear_session answered.
bool drop_stored_session_and_store(app::AppHandle& app);

// With a previous user: wipes that user's mail cache database and attachment directory;
// without one: the open mail cache. A failure is logged ("[session] кэш почты прежней сессии не
// стёрт: …") and the sign-in goes on.
// Wipes remembered as unfinished (session/unfinished_wipes.h) are finished first; a previous
// user's wipe that fails is remembered.
void wipe_previous_mail(const Context& ctx, app::AppHandle& app, const std::optional<std::string>& previous_user);
// Finishes the remembered unfinished wipes before a sign-in goes on; what stays is logged
// ("[session] …") and stays remembered, and the sign-in goes on.
void finish_wipes_before_signin(const Context& ctx, app::AppHandle& app);

struct BuildLoopOptions {
  std::string log_tag = "qr";
  bool wipe_before_each = true;  // remove the store directory before every attempt
  int attempts = kBuildAttempts;
  std::chrono::milliseconds delay = kBuildRetryDelay;
};
// Builds the client for a sign-in, retrying while the old store is still held. Each attempt:
// epoch check (kSigninRestarted), optional wipe, build_client. Lines on standard error:
// "[{tag}] store not ready ({e}) attempt {n} → clear+retry" (wiping) or
// "[{tag}] store busy ({e}) attempt {n} → retry" (keeping), "[{tag}] build hard error: {e}".
Result<std::shared_ptr<matrix::Client>> build_client_loop(const Context& ctx, app::AppHandle& app, uint64_t epoch,
                                                         const BuildLoopOptions& options);

// Drops a pending browser sign-in whose epoch is not the current AUTH_EPOCH.
void clear_stale_pending_oauth(app::AppState& state);

// Takes the QR sign-in task out of `msc_task`, aborts it and waits until it has ended.
void abort_msc_task(app::AppState& state);

}  // namespace mvx::session
