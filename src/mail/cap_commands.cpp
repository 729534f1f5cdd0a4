// The byte-cap commands of the mail cache: the room check, the cap upkeep, the settling of a
// stored body and the statistics. Thin guards over cap_room.h and cap_evict.h.
#include <string>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "mail/cap_evict.h"
#include "mail/cap_room.h"
#include "mail/commands.h"
#include "mail/mail_scope.h"

namespace mvx::mail {
namespace {

using app::Invocation;
using app::Json;

// Reads its arguments before asking for the path, so a missing expectUser, capBytes or needBytes
// fails the command instead of giving a verdict.
Result<Json> cmd_room_check(Invocation& inv) {
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  RoomAsk ask;
  ask.cap = MVX_TRY(inv.args.req<int64_t>("capBytes"));
  // Without candScore the candidate ranks at 0, so just entries ranked strictly below 0 could make
  // room for it.
  ask.score = MVX_TRY(inv.args.opt<int64_t>("candScore")).value_or(0);
  ask.need = MVX_TRY(inv.args.req<int64_t>("needBytes"));
  ask.refill = MVX_TRY(inv.args.opt<bool>("refill")).value_or(false);
  auto path = guarded_path(inv, expect);
  // With no path nothing can be measured, so the answer is "hold" rather than an admission or a
  // refusal.
  if (!path) return Json(room_verdict_text(RoomVerdict::Hold));
  return Json(room_verdict_text(MVX_TRY(room_check(inv.ctx, inv.app.state().mail_cache, *path, ask))));
}

// Passes no keep path, so enforce_cap takes its backfill branch first. The bool it returns is
// discarded: the caller gets null whether the cap was reached or the loop gave up, while an error
// still fails the command.
Result<Json> cmd_enforce_cap(Invocation& inv) {
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  const uint64_t gen = MVX_TRY(inv.args.req<uint64_t>("gen"));
  const int64_t cap = MVX_TRY(inv.args.req<int64_t>("capBytes"));
  auto path = guarded_path(inv, expect);
  if (!path) return Json(nullptr);
  MVX_TRY(enforce_cap(inv.ctx, inv.app.state().mail_cache, *path, cap, gen));
  return Json(nullptr);
}

Result<Json> cmd_settle_body(Invocation& inv) {
  auto account = MVX_TRY(inv.args.req<std::string>("accountId"));
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto id = MVX_TRY(inv.args.req<std::string>("id"));
  const uint64_t gen = MVX_TRY(inv.args.req<uint64_t>("gen"));
  const int64_t cap = MVX_TRY(inv.args.req<int64_t>("capBytes"));
  auto path = guarded_path(inv, expect);
  // Without a path the entry is reported as stale, the same outcome settle gives when the epoch
  // has moved.
  if (!path) return to_json(SettleOutcome::Stale);
  auto out = MVX_TRY(settle(inv.ctx, inv.app.state().mail_cache, *path, SettleEntry::body(account, id), cap, gen));
  return to_json(out);
}

Json to_json(const CacheStatsOut& s) {
  Json out = Json::object();
  out["bytes_db"] = s.bytes_db;
  out["bytes_bodies"] = s.bytes_bodies;
  out["bodies_pending"] = s.bodies_pending;
  out["bytes_attachments"] = s.bytes_attachments;
  out["messages_count"] = s.messages_count;
  out["bodies_count"] = s.bodies_count;
  out["attachments_count"] = s.attachments_count;
  return out;
}

Result<Json> cmd_stats(Invocation& inv) {
  auto expect = MVX_TRY(inv.args.req<std::string>("expectUser"));
  auto path = guarded_path(inv, expect);
  // A default-constructed record keeps the JSON shape the same when there is no path.
  if (!path) return to_json(CacheStatsOut{});
  return to_json(MVX_TRY(cache_stats(inv.ctx, inv.app.state().mail_cache, *path)));
}

}  // namespace

// The strings are the names callers invoke, so changing one breaks them, while the handlers can be
// renamed freely.
void register_mail_cap_commands(app::CommandRegistry& registry) {
  registry.add("mail_cache_room_check", cmd_room_check);
  registry.add("mail_cache_enforce_cap", cmd_enforce_cap);
  registry.add("mail_cache_settle_body", cmd_settle_body);
  registry.add("mail_cache_stats", cmd_stats);
}

}  // namespace mvx::mail
