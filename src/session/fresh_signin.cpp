/*
 * Prepares the ground for a sign-in and commits its result. A fresh sign-in erases the stored
 * session, the store and the previous user's mail; a light one only stops the running session and
 * finishes wipes left over from before. Both raise the auth epoch under auth_lock and hand the
 * lock, the epoch and an uninstalled client to the caller, who passes the epoch to commit_signin.
 * A changed epoch means that another flow has taken over, and the older one gives up with
 * kSigninRestarted.
 */
#include "session/fresh_signin.h"

#include "session/unfinished_wipes.h"

#include <iostream>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "session/local_files.h"
#include "session/neighbours.h"
#include "session/owner_probe.h"
#include "session/session_types.h"
#include "session/storelock.h"
#include "session/unfinished_wipes.h"

namespace mvx::session {

namespace fs = std::filesystem;

void block_miniapps(app::AppHandle& app) {
  // The flag stays up through the whole preparation; commit_signin lowers it once the new session
  // is persisted.
  neighbours::MINIAPP_BLOCKED.store(true, std::memory_order_release);
  neighbours::MINIAPP_GEN.fetch_add(1, std::memory_order_acq_rel);
  neighbours::close_miniapp_windows(app);
}

void abort_msc_task(app::AppState& state) {
  std::optional<rt::Task<void>> task;
  {
    auto g = state.msc_task.lock();
    task = std::move(*g);
    // A moved-from optional still holds a value, so the slot needs an explicit reset. Taking the
    // task out also lets the join below run without the slot's mutex.
    g->reset();
  }
  if (!task) return;
  task->abort();
  (void)task->join(Context::background());
}

// Meant to run after an epoch bump: an entry recorded at epoch 4 is dropped once the current one
// is 5, while an entry of the current epoch survives.
void clear_stale_pending_oauth(app::AppState& state) {
  auto g = state.pending_oauth.lock();
  if (g->has_value() && (*g)->auth_epoch != current_auth_epoch()) g->reset();
}

// Runs while the old client is still in the slot; empty_session_slots removes it afterwards.
void teardown_session_tasks(const Context& ctx, app::AppHandle& app) {
  neighbours::teardown_active_timeline(ctx, app.state());
  abort_token_persister(app.state());
  neighbours::utd_hook_quiesce(ctx, app.state());
  abort_msc_task(app.state());
}

// prepare_light_signin passes false for drop_stale_oauth, because its own epoch bump would
// otherwise make an already pending OAuth entry stale and discard it.
void empty_session_slots(app::AppState& state, bool drop_stale_oauth, bool stop_sync) {
  set_client(state, nullptr);
  *state.sync_running.lock() = false;
  if (stop_sync) neighbours::stop_sync_task(state, std::chrono::seconds(12));
  state.pending_qr.lock()->reset();
  if (drop_stale_oauth) clear_stale_pending_oauth(state);
}

bool drop_stored_session_and_store(app::AppHandle& app) {
  // Nothing is deleted unless the stored session was cleared first, so a failure here leaves the
  // marker and the store as they were. True vouches for the session only: the results of both
  // removals are ignored.
  if (!set_logout_and_clear_session(app)) return false;
  std::error_code ec;
  fs::remove(matrix_marker_path(app.data_dir()), ec);
  (void)wipe_store_dir(app);
  return true;
}

void wipe_previous_mail(const Context& ctx, app::AppHandle& app, const std::optional<std::string>& previous_user) {
  finish_wipes_before_signin(ctx, app);
  const Status wiped =
      previous_user ? neighbours::mail_wipe_path(app.state(), neighbours::mail_cache_path(app.data_dir(), *previous_user),
                                                 neighbours::mail_attach_dir(app.data_dir(), *previous_user))
                    : neighbours::mail_wipe_current(app.state());
  // The sign-in goes on: the session sweep of the new user's period removes another user's
  // mail files that are still there.
  if (!wiped) {
    std::cout << "[session] кэш почты прежней сессии не стёрт: " << wiped.error().message << std::endl;
    // Only a known user can be noted for a later attempt, since the note is kept by user id.
    if (previous_user) remember_unfinished_wipe(app.data_dir(), *previous_user);
  }
}

void finish_wipes_before_signin(const Context& ctx, app::AppHandle& app) {
  const auto earlier = finish_unfinished_wipes(ctx, app);
  if (earlier.kv_left) std::cout << "[session] черновики прежнего пользователя не стёрты — доделаю позже" << std::endl;
  if (earlier.mail_error)
    std::cout << "[session] кэш почты прежнего пользователя не стёрт: " << *earlier.mail_error << std::endl;
}

namespace {

// The old client still holds the store (its lock, or files it is still writing). Told by the
// error's kind rather than by a word in its text: the keychain refusals also say "locked",
// and retrying those only delays the answer.
bool is_store_conflict(const Error& e) {
  return e.is(ErrorKind::Busy) || e.message.find("already exists") != std::string::npos;
}

}  // namespace

Result<std::shared_ptr<matrix::Client>> build_client_loop(const Context& ctx, app::AppHandle& app, uint64_t epoch,
                                                         const BuildLoopOptions& options) {
  // Returned as it stands when options.attempts is zero or less.
  Error last = make_error("build_client: no attempt");
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    // Checked before every attempt, ahead of the wipe, so a superseded sign-in does not delete the
    // store its successor is building.
    if (current_auth_epoch() != epoch) return make_error(kSigninRestarted);
    if (options.wipe_before_each) (void)wipe_store_dir(app);
    auto client = build_client(ctx, app, BuildPurpose::SignIn);
    if (client) return client;
    last = std::move(client).error();
    // Only a conflict over the store is worth waiting for; any other error ends the loop at once.
    if (!is_store_conflict(last)) {
      std::cerr << fmt::format("[{}] build hard error: {}\n", options.log_tag, last.message);
      return last;
    }
    if (options.wipe_before_each)
      std::cerr << fmt::format("[{}] store not ready ({}) attempt {} → clear+retry\n", options.log_tag, last.message,
                               attempt);
    else
      std::cerr << fmt::format("[{}] store busy ({}) attempt {} → retry\n", options.log_tag, last.message, attempt);
    // There is no pause after the last attempt: three attempts sleep twice. A cancelled context
    // ends the loop here with its own error.
    if (attempt + 1 < options.attempts) MVX_TRY(ctx.sleep_for(options.delay));
  }
  return last;
}

Result<PreparedSignin> prepare_fresh_signin(const Context& ctx, app::AppHandle& app, const FreshSigninOptions& options) {
  auto& state = app.state();
  // Tested before anything is torn down, so a refusal leaves the running session untouched.
  if (!storelock::held_now(app.data_dir())) return make_error("STORE_BUSY");
  auto auth = MVX_TRY(state.auth_lock.lock(ctx));
  const uint64_t epoch = bump_auth_epoch();
  block_miniapps(app);
  if (current_auth_epoch() != epoch) return make_error(kSigninRestarted);
  if (options.clear_msc_check_code) state.msc_check_code.lock()->reset();
  // Must be read before the slot is emptied; afterwards nobody could tell whose mail to wipe.
  auto previous_user = current_user_id(state);
  teardown_session_tasks(ctx, app);
  // Teardown can take a while, so the epoch is compared once more before the first irreversible
  // step.
  if (current_auth_epoch() != epoch) return make_error(kSigninRestarted);
  empty_session_slots(state, true);
  // Comes after the slot is emptied, so that the slot's client no longer holds the store about to
  // be wiped.
  if (!drop_stored_session_and_store(app)) return make_error(std::string(kPreviousSessionNotCleared));
  state.mail_session_swept.store(false, std::memory_order_release);
  (void)neighbours::ensure_mail_key(ctx, state);
  wipe_previous_mail(ctx, app, previous_user);
  auto client = MVX_TRY(build_client_loop(ctx, app, epoch, BuildLoopOptions{options.log_tag}));
  // Moving auth into the result keeps auth_lock held until the caller lets go of it; on the error
  // returns above it is released at once.
  return PreparedSignin{std::move(auth), epoch, std::move(client), std::move(previous_user)};
}

// Keeps the stored session and the store, so it builds once, without the retry loop, and reports
// no previous user.
Result<PreparedSignin> prepare_light_signin(const Context& ctx, app::AppHandle& app) {
  auto& state = app.state();
  if (!storelock::held_now(app.data_dir())) return make_error("STORE_BUSY");
  auto auth = MVX_TRY(state.auth_lock.lock(ctx));
  const uint64_t epoch = bump_auth_epoch();
  block_miniapps(app);
  teardown_session_tasks(ctx, app);
  empty_session_slots(state, false);
  finish_wipes_before_signin(ctx, app);
  auto client = MVX_TRY(build_client(ctx, app, BuildPurpose::SignIn));
  return PreparedSignin{std::move(auth), epoch, std::move(client), std::nullopt};
}

// The order matters: epoch and store ownership are checked before anything is written, and a
// failed persist returns with no client installed and the mini-app block still up.
Status commit_signin(const Context& ctx, app::AppHandle& app, std::shared_ptr<matrix::Client> client, uint64_t epoch) {
  if (current_auth_epoch() != epoch) return make_error(kSigninRestarted);
  if (!owner_probe(ctx, app)) return make_error("STORE_BUSY");
  MVX_TRY(persist_session(app, *client, epoch));
  // The user signing in may have an old wipe on record; it is dropped so that a later clean-up
  // does not erase the data of the account now in use.
  if (auto user = client->user_id()) forget_unfinished_wipe(app.data_dir(), user->str());
  spawn_token_persister(app, client, epoch);
  neighbours::MINIAPP_BLOCKED.store(false, std::memory_order_release);
  // Comes last because it moves the client away, after the user id was read and the persister got
  // its own reference.
  set_client(app.state(), std::move(client));
  return ok_status();
}

}  // namespace mvx::session
