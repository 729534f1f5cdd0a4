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

// The client configuration handed to the Matrix layer: the homeserver of the settings when it
// is known without a request (see known_homeserver_url; empty otherwise), the store, request time-out 30 s, connect time-out 15 s, the layer's
// user agent.
matrix::ClientConfig matrix_client_config(const std::filesystem::path& store_dir,
                                          std::optional<matrix::StoreKey> store_key);

// The homeserver setting ("homeserverUrl") names either the homeserver's base URL
// ("https://matrix.example.org", http only to a loopback host) or the Matrix server name
// ("example.org", "example.org:8448"), whose homeserver is found through client discovery
// (/.well-known/matrix/client).
struct HomeserverSetting {
  std::string server_name;               // the host (and port) of a base URL, or the name itself
  std::optional<std::string> base_url;   // set when the setting is a URL; without trailing '/'
};

// Reads and validates a value of the setting (no network). Errors carry the validation text.
Result<HomeserverSetting> read_homeserver_setting(std::string_view value);

// The homeserver's base URL: the setting's own, or the one discovery found for its server name
// (looked up once per setting value and kept for the process; a failed lookup is retried on
// the next call). A discovered base URL must be https; plain http only to a loopback host and
// only when the server name itself is a loopback host.
Result<std::string> resolve_homeserver_url(const Context& ctx);

// Forgets what discovery found: the next resolve asks again (a fresh start, as tests need it).
void forget_discovered_homeserver();

// The base URL known without a request: the setting's, or the one discovered before for this
// value of the setting. While a server name has not been resolved yet, kHomeserverNotResolved:
// nothing that carries a credential is sent to a guessed host (sign-ins resolve first, and
// everything else runs after build_client did).
inline constexpr std::string_view kHomeserverNotResolved =
    "сервер Matrix ещё не найден по имени сервера — запрос с учётными данными не отправлен";
Result<std::string> known_homeserver_url();

// The homeserver's server name from the setting (empty when the setting is not valid).
std::string configured_server_name();

}  // namespace mvx::session
