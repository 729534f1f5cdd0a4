// build_client: opens the client store "matrix-store" in the data directory and builds the one
// Matrix client of the process (not signed in, not installed: the caller installs it with
// set_client once its sign-in or restore succeeded).
//
// The store is opened with the store key from the keychain; a marker file
// "matrix-encrypted-v1" records that it was created with the key. A store whose state cannot
// be trusted is refused. Keychain access fails closed: when the store key cannot be had, a
// store known to be encrypted is refused, and so is creating a new plaintext store. Only an
// existing plaintext store (from before the store key) may still be opened without the key,
// and only to restore its session; with the key at hand such a store is migrated away first.
//
// Error texts: "STORE_BUSY", "KEYCHAIN_LOCKED", the migration's text,
// "состояние matrix-store не определить (лок/частичный вайп) — повтор",
// "matrix-store зашифрован, но ключ из keychain недоступен: {}", kPlainStoreRefused + "{}",
// and the Matrix layer's build error (a store still held by another client: ErrorKind::Busy,
// text containing "lock" — the sign-in build loops retry those).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/matrix/client.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
class AppHandle;
}

namespace mvx::session {

enum class BuildPurpose {
  Restore,  // ensure_session: may open an existing plaintext store without the key
  SignIn,   // every sign-in: never without the key
};

inline constexpr std::string_view kUndeterminedStore = "состояние matrix-store не определить (лок/частичный вайп) — повтор";
inline constexpr std::string_view kPlainStoreRefused =
    "keychain недоступен — незашифрованное хранилище не создаю (fail-closed): ";

Result<std::shared_ptr<matrix::Client>> build_client(const Context& ctx, app::AppHandle& app, BuildPurpose purpose);

// The client configuration handed to the Matrix layer: the homeserver of the settings, the
// store, request time-out 30 s, connect time-out 15 s, the layer's user agent.
matrix::ClientConfig matrix_client_config(const std::filesystem::path& store_dir,
                                          std::optional<matrix::StoreKey> store_key);

// The homeserver's server name: the host (and port) of the homeserver URL setting.
std::string configured_server_name();

}  // namespace mvx::session
