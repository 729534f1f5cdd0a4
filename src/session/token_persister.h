// The token persister: one long-lived task per installed client. It listens to the client's
// session changes and, under `auth_lock`, writes refreshed tokens back to the stored session
// (so the next start resumes with the current ones) and tells the UI with "session-expired"
// when the homeserver no longer accepts the token.
//
// A receiver that fell behind the change stream has lost notices, possibly of rotated tokens:
// it then re-reads the client's current session, persists it and goes on listening, so a later
// start never finds a refresh token that was already used up.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/matrix/client_fwd.h"

namespace mvx::app {
struct AppState;
class AppHandle;
}  // namespace mvx::app

namespace mvx::session {

// Subscribes to the client's session changes, starts the persister task, registers
// (epoch, task) in `token_persister`, and aborts and awaits the task it replaced.
void spawn_token_persister(app::AppHandle& app, std::shared_ptr<matrix::Client> client, uint64_t epoch);

// Takes out and stops (abort, then wait) a registered persister whose epoch is no longer the
// current AUTH_EPOCH; one of the current epoch keeps running. Callers move AUTH_EPOCH first.
void abort_token_persister(app::AppState& state);

}  // namespace mvx::session
