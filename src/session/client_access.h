// The client slot: the one Matrix client of the process and its nonce (the slot's
// generation). Every command that needs the client takes it from here; every sign-in,
// restore, logout and reset installs or removes it here. The UI learns the nonce as decimal
// text (`sessionNonce` of `whoami`) and hands it back as the `session` argument of sending
// commands, which refuse with "STALE_SESSION: " when the client was swapped in between.
//
// The slot's mutex is held only to read or swap; nothing here waits while holding it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/matrix/client_fwd.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
class AppHandle;
}  // namespace mvx::app

namespace mvx::session {

inline constexpr std::string_view kNotSignedIn = "не залогинен";
inline constexpr std::string_view kNoToken = "нет токена";
inline constexpr std::string_view kStaleSessionPrefix = "STALE_SESSION: ";
inline constexpr std::string_view kStaleSession = "STALE_SESSION: сессия сменилась, отправка отменена";

// Process-wide nonce counter (the first nonce is 1; 0 never names a client) and the flag that
// any client was ever replaced or removed in this process.
inline std::atomic<uint64_t> CLIENT_NONCE_SEQ{0};
inline std::atomic<bool> CLIENT_SWAPPED{false};

using ClientPtr = std::shared_ptr<matrix::Client>;

// The current client, or "не залогинен".
Result<ClientPtr> client_from(app::AppState& state);

// The current client's access token: "не залогинен" without a client, "нет токена" when the
// client has none (or an empty one).
Result<std::string> current_access_token(app::AppState& state);
// The current client with its nonce, or "не залогинен".
Result<std::pair<uint64_t, ClientPtr>> client_from_with_nonce(app::AppState& state);
// The client when `session` (the nonce text the UI saw) still names it, byte for byte; a
// missing or empty `session` passes only while no client was ever swapped in this process.
// Otherwise "STALE_SESSION: сессия сменилась, отправка отменена" (and a "[send]" line).
Result<std::pair<uint64_t, ClientPtr>> client_for_session_with_nonce(app::AppState& state,
                                                                     const std::optional<std::string>& session);

// The installed client's user id; nothing when the slot is empty or the id is not known yet.
std::optional<std::string> current_user_id(app::AppState& state);
std::optional<uint64_t> current_client_nonce(app::AppHandle& app);

// The device id and user id of the current client; empty texts without one.
std::pair<std::string, std::string> client_ids(app::AppState& state);

// Installs the client with a fresh nonce, or empties the slot. Also resets the account-data
// absent memo, resets the unable-to-decrypt hook state (clearing the collected causes when the
// user changed) and arms the hook for the new client. The encryption engine of the client
// that leaves (neighbours::release_encryption) is closed before its handle is let go.
void set_client(app::AppState& state, ClientPtr client);
// Gives the installed client a fresh nonce (no effect on an empty slot); the engine bound to
// the old nonce is closed.
void reissue_client_nonce(app::AppState& state);

// True when a client is installed and has a user id.
bool auth_status(app::AppState& state);

}  // namespace mvx::session
