#include "session/restore.h"

#include <iostream>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/instance_marks.h"
#include "platform/http/http.h"
#include "platform/matrix/client.h"
#include "platform/matrix/oauth/metadata.h"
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
#include "session/unfinished_wipes.h"

namespace mvx::session {

namespace {

constexpr std::chrono::seconds kMetadataTimeout{30};

// The answer of step 1: a client is installed; whether it has a user id.
std::optional<bool> installed_answer(app::AppState& state) {
  auto client = client_from(state);
  if (!client) return std::nullopt;
  return (*client)->user_id().has_value();
}

// An OAuth session stored without its token endpoint (the stored form of older versions, and
// sessions moved over from "session.json") learns it from the authorization server's metadata,
// found through the homeserver. A stored issuer must be the one the metadata names.
Status complete_oauth_info(const Context& ctx, const std::string& homeserver_url, matrix::Session& session) {
  if (!session.oauth || !session.oauth->token_endpoint.empty()) return ok_status();
  http::Client http;
  auto metadata = matrix::oauth::discover_metadata(ctx.with_timeout(kMetadataTimeout), http, homeserver_url);
  if (!metadata)
    return Error(metadata.error().kind, "the sign-in server's metadata is needed to restore the session")
        .caused_by(std::move(metadata).error());
  auto trimmed = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  if (!session.oauth->issuer.empty() && trimmed(session.oauth->issuer) != trimmed(metadata->issuer))
    return make_error("the stored session belongs to another sign-in server (issuer differs)");
  session.oauth->issuer = metadata->issuer;
  session.oauth->token_endpoint = metadata->token_endpoint;
  std::cerr << "[session] restore: token endpoint taken from the server metadata\n";
  return ok_status();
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
  // A wipe an earlier logout could not finish is finished before anything else runs; what
  // stays is retried by the next logout, reset or sign-in.
  if (auto earlier = finish_unfinished_wipes(ctx, app); !earlier.done())
    std::cerr << "[session] недоделанное стирание локальных данных не завершено: "
              << earlier.mail_error.value_or("черновики не удалены") << "\n";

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
  const bool completed = stored.is_oauth() && stored.session.oauth->token_endpoint.empty();
  MVX_TRY(complete_oauth_info(ctx, client->homeserver_url(), stored.session));
  MVX_TRY(client->restore_session(ctx, stored.session));
  const bool has_user = client->user_id().has_value();

  if (current_auth_epoch() != epoch) {
    client.reset();
    return installed_answer(state).value_or(false);
  }
  if (!owner_probe(ctx, app)) return make_error("STORE_BUSY");
  // The endpoint found is kept, so the next start needs no lookup (a failed write is logged
  // and tried again then).
  if (completed) (void)persist_session(app, *client, epoch);
  spawn_token_persister(app, client, epoch);
  neighbours::MINIAPP_BLOCKED.store(false, std::memory_order_release);
  set_client(state, std::move(client));
  return has_user;
}

}  // namespace mvx::session
