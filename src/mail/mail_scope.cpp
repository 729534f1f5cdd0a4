/*
 * Matches the caller's user against the session and obtains the store key, so a mail command
 * learns whether it may touch the cache. The key check goes to the session layer, and the key
 * itself is then copied out of the shared mail cache. Failed lookups are remembered in that
 * cache's memo, which keeps repeated scope queries off the keychain.
 */
#include "mail/mail_scope.h"

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "mail/mail_cache.h"
#include "session/client_access.h"
#include "session/neighbours.h"

namespace mvx::mail {

namespace {
constexpr auto kUnusableMemoFor = std::chrono::seconds(30);
}

std::optional<MailCache::Key> ensure_mail_key(const Context& ctx, app::AppState& state) {
  if (!session::neighbours::ensure_mail_key(ctx, state)) return std::nullopt;
  return state.mail_cache.key_snapshot();
}

bool mail_store_usable(const Context& ctx, app::AppState& state, const std::string& user, uint64_t epoch) {
  MailCache& cache = state.mail_cache;
  if (cache.has_key()) return true;
  {
    // The lock ends with this block, so it is not held during the key lookup below. A failure
    // noted at 10 s answers false until 40 s, unless the user or epoch differs.
    auto memo = cache.unusable_memo.lock();
    if (*memo && (*memo)->user == user && (*memo)->epoch == epoch &&
        std::chrono::steady_clock::now() - (*memo)->at < kUnusableMemoFor)
      return false;
  }
  const bool ok = ensure_mail_key(ctx, state).has_value();
  auto memo = cache.unusable_memo.lock();
  if (ok) {
    memo->reset();
  } else {
    *memo = UnusableMemo{user, epoch, std::chrono::steady_clock::now()};
  }
  return ok;
}

Result<std::string> mail_scope_or_err(const Context& ctx, app::AppState& state, const std::string& expect_user) {
  auto user = session::current_user_id(state);
  if (!user) return make_error("нет сессии");
  if (expect_user.empty() || expect_user != *user)
    return make_error("OWNER_MISMATCH: область почты принадлежит другому пользователю");
  if (!ensure_mail_key(ctx, state)) return make_error("кэш почты недоступен (нет ключа)");
  return *user;
}

std::optional<std::string> owner_if(app::AppState& state, const std::string& expect_user) {
  auto user = session::current_user_id(state);
  if (!user || expect_user.empty() || expect_user != *user) return std::nullopt;
  return user;
}

nlohmann::ordered_json mail_cache_scope(const Context& ctx, app::AppState& state) {
  // Read first: if a wipe bumps the epoch meanwhile, the answer carries the old number and writes
  // using it are refused.
  const uint64_t epoch = state.mail_cache.epoch();
  const std::string user = session::current_user_id(state).value_or("");
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["epoch"] = epoch;
  out["usable"] = user.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(mail_store_usable(ctx, state, user, epoch));
  out["user"] = user;
  return out;
}

}  // namespace mvx::mail
