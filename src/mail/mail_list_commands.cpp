// The list row commands: storing folder pages, folder pages, the feed, known ids, threads.
#include <iostream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "mail/commands.h"
#include "mail/mail_cache.h"
#include "mail/mail_rows.h"
#include "mail/mail_scope.h"
#include "mail/mail_wipes.h"
#include "session/client_access.h"
#include "session/securekv_paths.h"

namespace mvx::mail {
namespace {

using app::Invocation;
using app::Json;

// The arguments shared by both upsert commands. `items` is a view into the call's arguments, so
// this must not outlive the Invocation it was read from.
struct ListArgs {
  std::string account;
  std::string expect;
  uint64_t gen = 0;
  // The page of rows, read where the call's arguments hold it: it is a quarter of a megabyte.
  std::string_view items;
};

Result<ListArgs> upsert_args(Invocation& inv) {
  ListArgs a;
  a.account = MVX_TRY(inv.args.req<std::string>("accountId"));
  a.expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  a.gen = MVX_TRY(inv.args.req<uint64_t>("gen"));
  a.items = MVX_TRY(inv.args.req<std::string_view>("itemsJson"));
  return a;
}

Result<Json> cmd_upsert_list(Invocation& inv) {
  auto a = MVX_TRY(upsert_args(inv));
  auto& state = inv.app.state();
  // The owner is checked first, so a call made for another user ends before the mail key is asked
  // for.
  auto user = owner_if(state, a.expect);
  if (!user || !ensure_mail_key(inv.ctx, state)) return Json(nullptr);
  // The outcome, whatever its reason, is not answered: stale, off and removed look like success.
  MVX_TRY(upsert_list(inv.ctx, state.mail_cache, session::mail_cache_path(inv.app.data_dir(), *user), a.account, a.gen,
                      a.items));
  return Json(nullptr);
}

// Does the same store as cmd_upsert_list but answers with the outcome. A user mismatch is told as
// Stale and a missing key as Off, both before the cache file is opened; a failure inside
// upsert_list is still an error.
Result<Json> cmd_upsert_list_v2(Invocation& inv) {
  auto a = MVX_TRY(upsert_args(inv));
  auto& state = inv.app.state();
  auto user = owner_if(state, a.expect);
  if (!user) return to_json(not_saved(UpsertReason::Stale));
  if (!ensure_mail_key(inv.ctx, state)) return to_json(not_saved(UpsertReason::Off));
  auto out = MVX_TRY(upsert_list(inv.ctx, state.mail_cache, session::mail_cache_path(inv.app.data_dir(), *user),
                                 a.account, a.gen, a.items));
  return to_json(out);
}

// The user and key guard of the reads.
std::optional<std::string> read_guard(Invocation& inv, const std::string& expect) {
  auto& state = inv.app.state();
  auto user = owner_if(state, expect);
  // Both failures give the same nullopt, so the callers answer them alike, with an empty result
  // rather than an error.
  if (!user || !ensure_mail_key(inv.ctx, state)) return std::nullopt;
  return user;
}

// The once-per-session sweep, started when the read is done: it holds the Write lane and
// walks the data and attachment folders, which the first read of a session must not wait
// for. Only past the guard, so the key is there for its orphan sweep.
class SweepAfterRead {
 public:
  SweepAfterRead(Invocation& inv, const std::string& user) : m_inv(inv), m_user(user) {}
  // Runs on every way out of the handler once the object exists, including an early return after a
  // failed read, and after the return value has been built.
  ~SweepAfterRead() {
    const auto dir = m_inv.app.data_dir();
    start_session_sweep(m_inv.app.state(), dir, session::mail_cache_path(dir, m_user),
                        session::mail_attach_dir(dir, m_user));
  }
  SweepAfterRead(const SweepAfterRead&) = delete;
  SweepAfterRead& operator=(const SweepAfterRead&) = delete;

 private:
  Invocation& m_inv;
  // Only a reference, so the string must be declared before this object in the handler; locals die
  // in reverse order, which keeps it alive for the destructor.
  const std::string& m_user;
};

Result<Json> cmd_get_list(Invocation& inv) {
  // A missing account becomes an empty string here, while the other arguments are required and
  // fail the call before the guard is reached.
  auto account = MVX_TRY(inv.args.opt<std::string>("accountId")).value_or("");
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto folder = MVX_TRY(inv.args.req<std::string>("folder"));
  const int64_t limit = MVX_TRY(inv.args.req<int64_t>("limit"));
  const int64_t offset = MVX_TRY(inv.args.req<int64_t>("offset"));
  auto user = read_guard(inv, expect);
  if (!user) return Json::array();
  // Named, not a temporary: a temporary would be destroyed at the end of this line and start the
  // sweep before the read.
  const SweepAfterRead sweep(inv, *user);
  auto rows = MVX_TRY(get_list(inv.ctx, inv.app.state().mail_cache, session::mail_cache_path(inv.app.data_dir(), *user),
                               account, folder, limit, offset));
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(to_list_item(r));
  return out;
}

// Answers with a flag and rows, so that an empty feed (true) can be told from one that could not
// be read (false). Missing arguments are still errors; an unusable folder or limit and a failed
// query are logged and answered with false.
Result<Json> cmd_feed_window(Invocation& inv) {
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto folder = MVX_TRY(inv.args.req<std::string>("folder"));
  auto accounts = MVX_TRY(inv.args.req<std::vector<std::string>>("accountIds"));
  const int64_t limit = MVX_TRY(inv.args.req<int64_t>("limit"));
  auto& state = inv.app.state();
  auto user = read_guard(inv, expect);
  if (!user) return feed_window_json(false, {});
  // Taken before the query so that `in_scope` can notice a change of the cache's epoch while the
  // window is being read.
  const uint64_t epoch = state.mail_cache.epoch();
  auto failed = [](const std::string& text) {
    std::cerr << "[mailcache] окно ленты: " << text << "\n";
    return feed_window_json(false, {});
  };
  const SweepAfterRead sweep(inv, *user);
  if (folder.empty() || limit < 1) return failed("окно ленты: пустая папка или лимит");
  // No accounts is a valid question with an empty answer, so it reports true without opening the
  // database.
  if (accounts.empty()) return feed_window_json(true, {});
  // Captures by reference, which holds because `epoch`, `state` and `user` all outlive the call it
  // is passed to. It compares the current user as well as the epoch, so a change in either ends
  // the scope.
  auto in_scope = [&] { return state.mail_cache.epoch() == epoch && session::current_user_id(state) == *user; };
  // The limit is at least 1 by the check above and is capped here, so the query gets a value from
  // 1 to kFeedMaxRows.
  auto rows = get_feed_window(inv.ctx, state.mail_cache, session::mail_cache_path(inv.app.data_dir(), *user), folder,
                              accounts, std::min(limit, kFeedMaxRows), in_scope);
  if (!rows.ok()) return failed(rows.error().message);
  return feed_window_json(true, *rows);
}

Result<Json> cmd_known_ids(Invocation& inv) {
  auto account = MVX_TRY(inv.args.req<std::string>("accountId"));
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto folder = MVX_TRY(inv.args.req<std::string>("folder"));
  const int64_t offset = MVX_TRY(inv.args.req<int64_t>("offset"));
  const int64_t n = MVX_TRY(inv.args.req<int64_t>("n"));
  // Unlike the list reads, a wrong user or missing key is an error here, so the caller cannot
  // mistake it for a folder with no known ids. An empty account or folder, or `n` below 1, does
  // give an empty array.
  auto user = MVX_TRY(mail_scope_or_err(inv.ctx, inv.app.state(), expect));
  if (account.empty() || n < 1 || folder.empty()) return Json::array();
  auto ids = MVX_TRY(known_ids(inv.ctx, inv.app.state().mail_cache, session::mail_cache_path(inv.app.data_dir(), user),
                               account, folder, offset, n));
  return Json(ids);
}

Result<Json> cmd_get_thread(Invocation& inv) {
  auto account = MVX_TRY(inv.args.req<std::string>("accountId"));
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto conversation = MVX_TRY(inv.args.req<std::string>("conversationId"));
  auto& state = inv.app.state();
  auto user = owner_if(state, expect);
  // The plain checks come before ensure_mail_key, so a call with an empty id does not ask for the
  // key. This read does not go through SweepAfterRead and so never starts the session sweep.
  if (!user || account.empty() || conversation.empty() || !ensure_mail_key(inv.ctx, state)) return Json::array();
  auto rows = MVX_TRY(
      get_thread(inv.ctx, state.mail_cache, session::mail_cache_path(inv.app.data_dir(), *user), account, conversation));
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(to_thread_item(r));
  return out;
}

}  // namespace

// The handlers are local to this file, so they are reached through these names. The strings are
// what callers use: renaming one breaks them, while renaming a handler does not. Both upsert forms
// stay registered because their answers differ.
void register_mail_list_commands(app::CommandRegistry& registry) {
  registry.add("mail_cache_upsert_list", cmd_upsert_list);
  registry.add("mail_cache_upsert_list_v2", cmd_upsert_list_v2);
  registry.add("mail_cache_get_list", cmd_get_list);
  registry.add("mail_cache_feed_window", cmd_feed_window);
  registry.add("mail_cache_known_ids", cmd_known_ids);
  registry.add("mail_cache_get_thread", cmd_get_thread);
}

}  // namespace mvx::mail
