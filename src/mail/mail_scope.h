// Whose cache the UI talks to, and the guards every mail command applies.
//
// A command acts for the signed-in user only when its `expectUser` names that user (an empty
// one never does) and the store key is available. Writes also carry `gen`, the epoch the UI
// last read from `mail_cache_scope`, and compare it after they hold the lane and the
// connection. The strict reads use mail_scope_or_err, which fails instead of answering empty.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mail/mail_cache.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::mail {

// Gets or creates the store key and hands it to the mail cache and the key-value store; none
// (and both cleared) when the keychain fails.
std::optional<MailCache::Key> ensure_mail_key(const Context& ctx, app::AppState& state);

// Whether the cache has its key, asking the keychain at most every 30 s per user and epoch.
bool mail_store_usable(const Context& ctx, app::AppState& state, const std::string& user, uint64_t epoch);

// The signed-in user when `expect_user` is that user and the key is available; otherwise
// "нет сессии", "OWNER_MISMATCH: область почты принадлежит другому пользователю" or
// "кэш почты недоступен (нет ключа)".
Result<std::string> mail_scope_or_err(const Context& ctx, app::AppState& state, const std::string& expect_user);

// The signed-in user when `expect_user` names that user (not empty); none otherwise.
std::optional<std::string> owner_if(app::AppState& state, const std::string& expect_user);

// The answer of `mail_cache_scope`: {"epoch", "usable" (null when nobody is signed in), "user"}.
nlohmann::ordered_json mail_cache_scope(const Context& ctx, app::AppState& state);

}  // namespace mvx::mail
