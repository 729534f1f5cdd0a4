#include "session/restore.h"

#include <iostream>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/instance_marks.h"
#include "platform/matrix/client.h"
#include "session/auth_epoch.h"
#include "session/build_client.h"
#include "session/client_access.h"
#include "session/demotion_watch.h"
#include "session/local_files.h"
#include "session/neighbours.h"
#include "session/owner_probe.h"
#include "session/storecrypto.h"
#include "session/storelock.h"
#include "session/stored_session.h"
#include "session/token_persister.h"

namespace mvx::session {

namespace {

// The answer of step 1: a client is installed; whether it has a user id.
std::optional<bool> installed_answer(app::AppState& state) {
  auto client = client_from(state);
  if (!client) return std::nullopt;
  return (*client)->user_id().has_value();
}

}  // namespace

Result<bool> ensure_session(const Context& ctx, app::AppHandle& app) {
  auto& state = app.state();
  if (auto answer = installed_answer(state)) return *answer;
  auto auth = MVX_TRY(state.auth_lock.lock(ctx));
  if (auto answer = installed_answer(state)) return *answer;

  const auto data = app.data_dir();
  switch (storelock::try_once(data)) {
    case storelock::TryOnce::Held:
      break;
    case storelock::TryOnce::Busy:
      app::instancemarks::note_store_busy(data, "STORE_BUSY");
      return make_error("STORE_BUSY");
    case storelock::TryOnce::WithoutLock:
      spawn_store_demotion_watch(app);
      app::instancemarks::record(data, app::instancemarks::Kind::FailOpen);
      break;
  }
  const uint64_t epoch = bump_auth_epoch();

  if (exists_now(logout_marker_path(data))) {
    if (storecrypto::clear_session(session_path(data))) {
      std::error_code ec;
      std::filesystem::remove(logout_marker_path(data), ec);
    }
    return false;
  }
  if (keychain_locked_encrypted_store(app)) return make_error(std::string(keychain::kLocked));
  if (MVX_TRY(migrate_plaintext_matrix_store_if_needed(app))) return false;

  auto json = storecrypto::load_session_json(session_path(data));
  if (!json) return false;
  auto stored = MVX_TRY(StoredSession::parse(*json));

  auto client = MVX_TRY(build_client(ctx, app, BuildPurpose::Restore));
  MVX_TRY(client->restore_session(ctx, stored.session));
  const bool has_user = client->user_id().has_value();

  if (current_auth_epoch() != epoch) {
    client.reset();
    return installed_answer(state).value_or(false);
  }
  if (!owner_probe(ctx, app)) return make_error("STORE_BUSY");
  spawn_token_persister(app, client, epoch);
  neighbours::MINIAPP_BLOCKED.store(false, std::memory_order_release);
  set_client(state, std::move(client));
  return has_user;
}

}  // namespace mvx::session
