// The scope, wipe and account commands of the mail cache.
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "mail/commands.h"
#include "mail/mail_accounts.h"
#include "mail/mail_cache.h"
#include "mail/mail_proxy.h"
#include "mail/mail_scope.h"
#include "mail/mail_wipes.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "session/securekv_paths.h"

namespace mvx::mail {
namespace {

using app::Invocation;
using app::Json;

Result<Json> cmd_mail_cache_scope(Invocation& inv) { return mail_cache_scope(inv.ctx, inv.app.state()); }

// With a user signed in, only that user's database and attachments are wiped, and `expectUser`
// must name them. With nobody signed in, `expectUser` is not compared and the wipe covers the
// current cache and then the unopened ones.
Result<Json> cmd_mail_cache_wipe(Invocation& inv) {
  auto expect = MVX_TRY(inv.args.opt<std::string>("expectUser")).value_or("");
  auto& state = inv.app.state();
  auto user = session::current_user_id(state);
  // An omitted `expectUser` has become an empty string by now, so it is refused here just like a
  // wrong one when somebody is signed in.
  if (user && (expect.empty() || expect != *user)) return make_error("пользователь сменился — очистка кэша отменена");
  state.mail_session_swept.store(false, std::memory_order_release);
  (void)ensure_mail_key(inv.ctx, state);
  const auto dir = inv.app.data_dir();
  if (user) {
    MVX_TRY(wipe_path(inv.ctx, state.mail_cache, session::mail_cache_path(dir, *user),
                      session::mail_attach_dir(dir, *user)));
  } else {
    // Nobody to keep: every user's cache goes, except one a late command may have opened.
    MVX_TRY(wipe_current(inv.ctx, state.mail_cache));
    wipe_unopened(inv.ctx, state.mail_cache, dir);
  }
  return Json(nullptr);
}

// A user who does not match, or a key that cannot be had, gives an empty list and not an error, so
// the caller cannot tell these cases from a cache without accounts.
Result<Json> cmd_mail_cache_accounts(Invocation& inv) {
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto& state = inv.app.state();
  auto user = owner_if(state, expect);
  if (!user || !ensure_mail_key(inv.ctx, state)) return Json::array();
  auto ids = MVX_TRY(cached_accounts(inv.ctx, state.mail_cache, session::mail_cache_path(inv.app.data_dir(), *user)));
  return Json(ids);
}

// Unlike the account list, this reports each obstacle as an error, since a silent return would
// look like a finished removal. The user, the key and the match with `expectUser` are checked in
// that order, and the paths are built from the signed-in user's id only after all three pass.
Result<Json> cmd_mail_cache_remove_account(Invocation& inv) {
  auto account = MVX_TRY(inv.args.req<std::string>("accountId"));
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto& state = inv.app.state();
  auto user = session::current_user_id(state);
  if (!user) return make_error("нет активного пользователя — кэш ящика не очищен");
  if (!ensure_mail_key(inv.ctx, state)) return make_error("хранилище ключей недоступно — кэш ящика не очищен");
  if (expect.empty() || expect != *user) return make_error("пользователь сменился — очистка отменена");
  const auto dir = inv.app.data_dir();
  MVX_TRY(remove_account(inv.ctx, state.mail_cache, account, session::mail_cache_path(dir, *user),
                         session::mail_attach_dir(dir, *user)));
  return Json(nullptr);
}

// Answers null whether or not the user matched; on a mismatch the cache is not touched. All three
// arguments are read first, so a missing one is an error even then.
Result<Json> cmd_mail_cache_forget_removed(Invocation& inv) {
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  const uint64_t gen = MVX_TRY(inv.args.req<uint64_t>("gen"));
  auto ids = MVX_TRY(inv.args.req<std::vector<std::string>>("accountIds"));
  auto& state = inv.app.state();
  if (owner_if(state, expect)) state.mail_cache.forget_removed_accounts(ids, gen);
  return Json(nullptr);
}

// The session's logout, sign-in and reset wipe through these, under `auth_lock`: they wait for
// the Write lane's holders (which stop at their next epoch check) for session_wipe_wait() at
// most, and answer what is left, which the session passes on.
void install_session_hooks() {
  session::neighbours::MailHooks hooks;
  hooks.wipe_path = [](app::AppState& state, const std::filesystem::path& db, const std::filesystem::path& attach) {
    // The context is built inside the hook, so the waiting time starts anew at each wipe. It
    // derives from the background context and not from a command's, so the end of a command does
    // not cut the wipe short.
    return wipe_path(Context::background().with_timeout(session_wipe_wait()), state.mail_cache, db, attach);
  };
  hooks.wipe_current = [](app::AppState& state) {
    return wipe_current(Context::background().with_timeout(session_wipe_wait()), state.mail_cache);
  };
  hooks.set_key = [](app::AppState& state, const std::optional<session::neighbours::StoreKey>& key) {
    // An empty key is passed on as it is; `ensure` then refuses to open a database with it.
    state.mail_cache.set_key(key);
  };
  // Moving the epoch makes `ensure_current` answer null to writes that still carry the earlier
  // number.
  hooks.bump_epoch = [](app::AppState& state) { (void)state.mail_cache.bump_epoch(); };
  session::neighbours::set_mail_hooks(std::move(hooks));
}

}  // namespace

// Installs the session hooks and then adds the commands, those of this namespace's other groups
// included. A new command of this group needs its own `add` line here to be reachable by name.
void register_mail_commands(app::CommandRegistry& registry) {
  install_session_hooks();
  registry.add("mail_cache_scope", cmd_mail_cache_scope);
  registry.add("mail_cache_wipe", cmd_mail_cache_wipe);
  registry.add("mail_cache_accounts", cmd_mail_cache_accounts);
  registry.add("mail_cache_remove_account", cmd_mail_cache_remove_account);
  registry.add("mail_cache_forget_removed", cmd_mail_cache_forget_removed);
  register_mail_list_commands(registry);
  register_mail_store_commands(registry);
  register_mail_pref_commands(registry);
  register_attach_commands(registry);
  register_mail_cap_commands(registry);
  register_mail_proxy_commands(registry);
}

}  // namespace mvx::mail
