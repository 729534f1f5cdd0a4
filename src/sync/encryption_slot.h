// The end-to-end encryption engine of the signed-in client: one engine per installed client,
// bound to the client and its nonce for as long as the client slot holds that pair.
//
//   auto e2ee = MVX_TRY(sync::encryption_for(ctx, state));   // installed on first use
//   e2ee->recovery().recover(ctx, key) ...
//
// The engine is installed on the client's RoomStore (client_sync_for), so sync hands it the
// to-device share of every answer; what the store's collecting hook kept before that is handed
// over too. The network start (keys uploaded, backup resumed, recovery state read) runs as a
// background task with a deadline; a failure is logged once ("[e2ee] start failed: …") and the
// next start_sync tries again. While installed, the engine's key backup serves the once-per-room
// backup pull of the previews and event reading (set_room_key_backup).
//
// The session subsystem releases the engine whenever the slot changes (set_client, nonce
// reissue: logout, reset, sign-in, store demotion): the start task is cancelled and awaited,
// the backup pull unhooked, the engine closed and the RoomStore given a collecting hook again.
// A client that has left the slot also leaves the ClientSync registry then, so its store (and
// the store's lock) ends with the client's last holder.
//
// Threads: every function may be called from any thread. Installs are serialised; the
// registry's lock is held only for lookups and swaps, never across an install, a start or a
// close.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/matrix/client_fwd.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}  // namespace mvx::app

namespace mvx::matrix::e2ee {
class Encryption;
}  // namespace mvx::matrix::e2ee

namespace mvx::sync {

using EncryptionPtr = std::shared_ptr<matrix::e2ee::Encryption>;

inline constexpr std::chrono::seconds kEncryptionStartDeadline{90};

// The engine of the client now in the slot, installed on first use (no request is made; the
// network start is not begun here). "не залогинен" without a client.
Result<EncryptionPtr> encryption_for(const Context& ctx, app::AppState& state);
// The engine of `client` installed under `nonce`; fails when the slot no longer holds that
// nonce (the engine then is not kept).
Result<EncryptionPtr> encryption_for(const Context& ctx, app::AppState& state, uint64_t nonce,
                                     const std::shared_ptr<matrix::Client>& client);

// encryption_for, then the background start unless it is running or has succeeded.
Result<EncryptionPtr> ensure_encryption_started(const Context& ctx, app::AppState& state, uint64_t nonce,
                                                const std::shared_ptr<matrix::Client>& client);

// The engine installed for the slot's current client and nonce; never installs.
EncryptionPtr installed_encryption(app::AppState& state);

enum class EncryptionStart { NotStarted, Running, Started, Failed };
// The start of the installed engine (NotStarted when none is installed).
EncryptionStart encryption_start_state(app::AppState& state);

// Closes the engine of this state, if any (what the session's release hook runs).
void close_encryption(app::AppState& state);

// Installs the session's release hook (register_engine_commands does it): close_encryption,
// and the latest-message echoes of the session that leaves the slot are dropped.
void install_encryption_release_hook();

}  // namespace mvx::sync
