/*
 * Passes the store key from the keychain to the mail cache and the key-value store, and admits a
 * write only after session, owner and key have been checked in that order.
 */
#include "session/securekv_gate.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "session/session_types.h"
#include "session/store_key_source.h"

namespace mvx::session {

bool ensure_mail_key(const Context& ctx, app::AppState& state) {
  auto key = fetch_store_key(ctx);
  if (!key) {
    // Clears a key handed over earlier, so neither holder keeps a stale copy.
    neighbours::mail_set_key(state, std::nullopt);
    state.secure_kv.set_key(std::nullopt);
    fmt::print(stderr, "[storecrypto] mail-cache off (keychain недоступен): {}\n", key.error().message);
    return false;
  }
  neighbours::mail_set_key(state, *key);
  state.secure_kv.set_key(*key);
  return true;
}

Result<std::string> secure_kv_write_gate(const Context& ctx, app::AppState& state,
                                         const std::optional<std::string>& owner) {
  auto user = current_user_id(state);
  if (!user) return make_error(std::string(kKvNoSessionText));
  if (!owner || owner->empty() || *owner != *user) return make_error(std::string(kKvOwnerMismatchText));
  // Comes last, so a refused owner causes no key fetch.
  if (!ensure_mail_key(ctx, state)) return make_error(std::string(kKvKeychainText));
  return *user;
}

}  // namespace mvx::session
