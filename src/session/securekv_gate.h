// The checks in front of the key-value store: handing the store key over, and the owner gate
// of the write commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::session {

inline constexpr std::string_view kKvNoSessionText = "secure-kv: нет сессии — значение не сохранено";
inline constexpr std::string_view kKvOwnerMismatchText = "secure-kv: владелец не совпадает с текущей сессией";
inline constexpr std::string_view kKvKeychainText = "secure-kv: связка ключей недоступна — значение не сохранено";

// Fetches (or creates) the store key and hands it to the mail cache and to the key-value store;
// when the keychain fails both get "no key", a "[storecrypto]" line goes to standard error and
// the answer is false.
bool ensure_mail_key(const Context& ctx, app::AppState& state);

// The gate of the write commands: the current user id when a client is installed, `owner` is
// exactly its user id and the store key can be had; otherwise the refusal. Holds no lock.
Result<std::string> secure_kv_write_gate(const Context& ctx, app::AppState& state,
                                         const std::optional<std::string>& owner);

}  // namespace mvx::session
