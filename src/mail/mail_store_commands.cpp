// The row patch, folder, body and calendar commands of the mail cache.
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "mail/commands.h"
#include "mail/mail_bodies.h"
#include "mail/mail_cache.h"
#include "mail/mail_calendar.h"
#include "mail/mail_folders.h"
#include "mail/mail_patch.h"
#include "mail/mail_prefetch.h"
#include "mail/mail_scope.h"
#include "session/securekv_paths.h"

namespace mvx::mail {

// The lenient gate: a wrong owner and a missing key both give nullopt, and each handler turns that
// into a neutral answer of its usual shape instead of an error. The owner is compared first, so a
// mismatch never causes a key lookup. The path is built from the session's user, which at that
// point equals `expect`.
std::optional<std::filesystem::path> guarded_path(app::Invocation& inv, const std::string& expect) {
  auto& state = inv.app.state();
  auto user = owner_if(state, expect);
  if (!user || !ensure_mail_key(inv.ctx, state)) return std::nullopt;
  return session::mail_cache_path(inv.app.data_dir(), *user);
}

namespace {

using app::Invocation;
using app::Json;

// The strict gate, for reads where an empty answer must mean that nothing was found. A refused
// scope leaves through MVX_TRY as an error, so the caller can tell the two apart.
Result<std::filesystem::path> strict_path(Invocation& inv, const std::string& expect) {
  auto user = MVX_TRY(mail_scope_or_err(inv.ctx, inv.app.state(), expect));
  return session::mail_cache_path(inv.app.data_dir(), user);
}

// Every handler shares the one cache in the app state, so `gen` is compared with the same epoch
// that wipes bump.
MailCache& cache_of(Invocation& inv) { return inv.app.state().mail_cache; }

// All arguments are read before the gate, so a missing one is an error whoever is signed in. The
// two JSON texts are parsed after it: with a foreign `expectUser`, malformed text goes unreported
// and the default result comes back.
Result<Json> cmd_patch_rows(Invocation& inv) {
  auto account = MVX_TRY(inv.args.req<std::string>("accountId"));
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  const uint64_t gen = MVX_TRY(inv.args.req<uint64_t>("gen"));
  auto ids_json = MVX_TRY(inv.args.req<std::string>("idsJson"));
  auto patch_json = MVX_TRY(inv.args.req<std::string>("patchJson"));
  auto path = guarded_path(inv, expect);
  if (!path) return to_json(PatchRowsOut{});
  // Both texts are parsed before patch_rows is called, so a malformed patch fails with no row
  // changed.
  auto ids = MVX_TRY(read_id_list(ids_json));
  auto patch = MVX_TRY(read_row_patch(patch_json));
  return to_json(MVX_TRY(patch_rows(inv.ctx, cache_of(inv), *path, account, ids, patch, gen)));
}

Result<Json> cmd_remove_local(Invocation& inv) {
  auto account = MVX_TRY(inv.args.req<std::string>("accountId"));
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  const uint64_t gen = MVX_TRY(inv.args.req<uint64_t>("gen"));
  auto ids_json = MVX_TRY(inv.args.req<std::string>("idsJson"));
  auto folder = MVX_TRY(inv.args.opt<std::string>("folder"));
  auto except = MVX_TRY(inv.args.opt<std::string>("exceptFolder"));
  // An empty string counts as not given. With folder "" and exceptFolder "sent", remove_local gets
  // no folder and the exception "sent".
  if (folder && folder->empty()) folder.reset();
  if (except && except->empty()) except.reset();
  auto path = guarded_path(inv, expect);
  if (!path) return Json(false);
  // The ids go on as raw JSON text here, unlike in cmd_patch_rows, so a parse error can come only
  // from remove_local.
  return Json(MVX_TRY(remove_local(inv.ctx, cache_of(inv), *path, account, ids_json, folder, except, gen)));
}

Result<Json> cmd_set_folder_sync(Invocation& inv) {
  auto account = MVX_TRY(inv.args.req<std::string>("accountId"));
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto folder = MVX_TRY(inv.args.req<std::string>("folder"));
  const uint64_t gen = MVX_TRY(inv.args.req<uint64_t>("gen"));
  auto patch_json = MVX_TRY(inv.args.req<std::string>("patchJson"));
  auto path = guarded_path(inv, expect);
  if (!path) return Json(false);
  // Parsed behind the gate, so a refused scope answers false even when the patch text is
  // malformed.
  auto patch = MVX_TRY(read_folder_sync_patch(patch_json));
  return Json(MVX_TRY(set_folder_sync(inv.ctx, cache_of(inv), *path, account, folder, patch, gen)));
}

Result<Json> cmd_folder_sync_many(Invocation& inv) {
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto folder = MVX_TRY(inv.args.req<std::string>("folder"));
  auto accounts = MVX_TRY(inv.args.req<std::vector<std::string>>("accountIds"));
  const bool with_min = MVX_TRY(inv.args.opt<bool>("withMinOrd")).value_or(false);
  // Strict, so that an empty object means no states were returned and not that the scope was
  // refused.
  auto path = MVX_TRY(strict_path(inv, expect));
  auto states = MVX_TRY(get_folder_sync_many(inv.ctx, cache_of(inv), path, folder, accounts, with_min));
  Json out = Json::object();
  // The answer is keyed by account id. An account that get_folder_sync_many leaves out has no key
  // here, so the caller must allow for missing entries.
  for (const auto& [id, s] : states) out[id] = to_json(s);
  return out;
}

Result<Json> cmd_erase_folder(Invocation& inv) {
  auto account = MVX_TRY(inv.args.req<std::string>("accountId"));
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto folder = MVX_TRY(inv.args.req<std::string>("folder"));
  const int64_t started_at = MVX_TRY(inv.args.req<int64_t>("startedAt"));
  const uint64_t gen = MVX_TRY(inv.args.req<uint64_t>("gen"));
  auto path = guarded_path(inv, expect);
  // A refused scope gives the default EraseFolderOut, so the UI reads the same fields as after a
  // real erase.
  if (!path) return to_json(EraseFolderOut{});
  return to_json(MVX_TRY(erase_folder(inv.ctx, cache_of(inv), *path, account, folder, started_at, gen)));
}

Result<Json> cmd_mark_folder_covered(Invocation& inv) {
  auto account = MVX_TRY(inv.args.req<std::string>("accountId"));
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto folder = MVX_TRY(inv.args.req<std::string>("folder"));
  const uint64_t gen = MVX_TRY(inv.args.req<uint64_t>("gen"));
  auto path = guarded_path(inv, expect);
  // Null is also the answer after success, so the caller cannot learn from it whether the mark was
  // written; only a failure inside mark_folder_covered shows, as an error.
  if (!path || account.empty() || folder.empty()) return Json(nullptr);
  MVX_TRY(mark_folder_covered(inv.ctx, cache_of(inv), *path, account, folder, gen));
  return Json(nullptr);
}

Result<Json> cmd_folder_covered(Invocation& inv) {
  auto account = MVX_TRY(inv.args.req<std::string>("accountId"));
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto folder = MVX_TRY(inv.args.req<std::string>("folder"));
  auto path = guarded_path(inv, expect);
  // False covers a refused scope and empty names as well as an uncovered folder, so only true
  // carries definite information.
  if (!path || account.empty() || folder.empty()) return Json(false);
  return Json(MVX_TRY(folder_covered(inv.ctx, cache_of(inv), *path, account, folder)));
}

Result<Json> cmd_reconcile_candidates(Invocation& inv) {
  auto account = MVX_TRY(inv.args.req<std::string>("accountId"));
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto folder = MVX_TRY(inv.args.req<std::string>("folder"));
  auto seen_json = MVX_TRY(inv.args.req<std::string>("seenIdsJson"));
  const int64_t floor_ord = MVX_TRY(inv.args.req<int64_t>("floorOrd"));
  const int64_t limit = MVX_TRY(inv.args.req<int64_t>("limit"));
  const bool below = MVX_TRY(inv.args.opt<bool>("includeBelow")).value_or(false);
  // The scope is checked before the seen ids are parsed, so an owner mismatch is reported ahead of
  // malformed JSON.
  auto path = MVX_TRY(strict_path(inv, expect));
  auto seen = MVX_TRY(read_id_list(seen_json));
  // With no seen ids there is nothing to compare the stored rows with, so the answer is an empty
  // list and the store is not queried. A limit of 0 or below ends here too, while 1 goes through.
  if (folder.empty() || account.empty() || limit < 1 || seen.empty()) return Json::array();
  return Json(MVX_TRY(reconcile_candidates(inv.ctx, cache_of(inv), path, account, folder, seen, floor_ord, limit, below)));
}

Result<Json> cmd_prefetch_candidates(Invocation& inv) {
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  PrefetchQuery q;
  q.account_id = MVX_TRY(inv.args.req<std::string>("accountId"));
  q.folder = MVX_TRY(inv.args.req<std::string>("folder"));
  q.body_limit = MVX_TRY(inv.args.req<int64_t>("bodyLimit"));
  q.att_limit = MVX_TRY(inv.args.req<int64_t>("attLimit"));
  q.max_att_bytes = MVX_TRY(inv.args.req<int64_t>("maxAttBytes"));
  q.att_offset = MVX_TRY(inv.args.req<int64_t>("attOffset"));
  // Stays optional on its way to the query, so an absent bound remains distinct from an explicit
  // 0. The limits and the offset above are passed on unchecked, which leaves their ranges to
  // list_prefetch_candidates.
  q.body_min_ord = MVX_TRY(inv.args.opt<int64_t>("bodyMinOrd"));
  auto path = guarded_path(inv, expect);
  if (!path) return to_json(empty_prefetch());
  return to_json(MVX_TRY(list_prefetch_candidates(inv.ctx, cache_of(inv), *path, q)));
}

Result<Json> cmd_upsert_full(Invocation& inv) {
  auto account = MVX_TRY(inv.args.req<std::string>("accountId"));
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto id = MVX_TRY(inv.args.req<std::string>("id"));
  const uint64_t gen = MVX_TRY(inv.args.req<uint64_t>("gen"));
  auto body = MVX_TRY(inv.args.req<std::string>("fullJson"));
  const bool background = MVX_TRY(inv.args.opt<bool>("background")).value_or(false);
  auto path = guarded_path(inv, expect);
  if (!path) return Json(nullptr);
  // The body is handed over as the text received, without being parsed here. The result is
  // dropped, so a completed call and a refused scope both answer null, and only an error stands
  // out.
  MVX_TRY(upsert_full(inv.ctx, cache_of(inv), *path, account, id, gen, body, background));
  return Json(nullptr);
}

Result<Json> cmd_get_full(Invocation& inv) {
  auto account = MVX_TRY(inv.args.req<std::string>("accountId"));
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto id = MVX_TRY(inv.args.req<std::string>("id"));
  const bool background = MVX_TRY(inv.args.opt<bool>("background")).value_or(false);
  auto path = guarded_path(inv, expect);
  if (!path) return Json(nullptr);
  auto body = MVX_TRY(get_full(inv.ctx, cache_of(inv), *path, account, id, background));
  // Null means either that no body was found or that the scope was refused. As a read, the command
  // takes no `gen`.
  return body ? Json(*body) : Json(nullptr);
}

Result<Json> cmd_calendar_replace(Invocation& inv) {
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  const uint64_t gen = MVX_TRY(inv.args.req<uint64_t>("gen"));
  auto events = MVX_TRY(inv.args.req<std::string>("eventsJson"));
  auto path = guarded_path(inv, expect);
  // A refused scope answers 0 before the events text is looked at. There is no account argument:
  // the database is chosen by the user alone.
  if (!path) return Json(0);
  return Json(MVX_TRY(calendar_replace(inv.ctx, cache_of(inv), *path, gen, events)));
}

Result<Json> cmd_calendar_load(Invocation& inv) {
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  const int64_t limit = MVX_TRY(inv.args.req<int64_t>("limit"));
  auto path = guarded_path(inv, expect);
  // An empty array stands for a refused scope as well as for a calendar without events. The limit
  // is not checked here but passed to calendar_load as given.
  if (!path) return Json::array();
  return Json(MVX_TRY(calendar_load(inv.ctx, cache_of(inv), *path, limit)));
}

}  // namespace

// The handlers have internal linkage, so this table is what makes them reachable. The strings are
// the names callers use, and changing one breaks them without a compile error. The calendar
// commands have their own prefix but work on the same per-user database file as the mail ones.
void register_mail_store_commands(app::CommandRegistry& registry) {
  registry.add("mail_cache_patch_rows", cmd_patch_rows);
  registry.add("mail_cache_remove_local", cmd_remove_local);
  registry.add("mail_cache_set_folder_sync", cmd_set_folder_sync);
  registry.add("mail_cache_folder_sync_many", cmd_folder_sync_many);
  registry.add("mail_cache_erase_folder", cmd_erase_folder);
  registry.add("mail_cache_mark_folder_covered", cmd_mark_folder_covered);
  registry.add("mail_cache_folder_covered", cmd_folder_covered);
  registry.add("mail_cache_reconcile_candidates", cmd_reconcile_candidates);
  registry.add("mail_cache_prefetch_candidates", cmd_prefetch_candidates);
  registry.add("mail_cache_upsert_full", cmd_upsert_full);
  registry.add("mail_cache_get_full", cmd_get_full);
  registry.add("calendar_cache_replace", cmd_calendar_replace);
  registry.add("calendar_cache_load", cmd_calendar_load);
}

}  // namespace mvx::mail
