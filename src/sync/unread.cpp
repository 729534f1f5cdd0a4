#include "sync/unread.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/http/error_text.h"
#include "platform/matrix/sync/sync_once.h"
#include "sync/people.h"
#include "sync/space_children.h"

namespace mvx::sync {
namespace {

constexpr auto kCountsDeadline = std::chrono::seconds(30);

uint64_t count_of(const matrix::Json& obj, std::string_view key) {
  const matrix::Json* v = matrix::member(obj, key);
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    auto s = v->get<int64_t>();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
  }
  return 0;
}


}  // namespace

std::optional<bool> sync_tail_mine(const matrix::Json* events, std::string_view own) {
  if (!events || !events->is_array() || events->empty()) return std::nullopt;
  const matrix::Json& last = events->back();
  auto type = matrix::string_member(last, "type");
  if (type != "m.room.message" && type != "m.room.encrypted" && type != "m.sticker") return std::nullopt;
  if (const auto* content = matrix::object_member(last, "content"))
    if (const auto* rel = matrix::object_member(*content, "m.relates_to"))
      if (matrix::string_member(*rel, "rel_type") == "m.replace") return std::nullopt;
  const matrix::Json* sender = matrix::member(last, "sender");
  if (!sender) return false;
  return sender->is_string() && !sender->get<std::string>().empty() && sender->get<std::string>() == own;
}

namespace {

// One room as the counts know it.
struct KnownCounts {
  uint64_t notif = 0;
  uint64_t highlight = 0;
  std::optional<bool> tail_mine;
};
using CountsByRoom = std::map<std::string, KnownCounts, std::less<>>;

// Merges the joined rooms of a /sync answer into `known`. A full answer (`incremental` false)
// replaces what was known; an answer "since" the last one brings only the rooms that changed:
// their counts are taken when the answer has them, and the tail when their timeline has
// events; rooms the user left are forgotten.
void merge_sync_counts(const matrix::Json& sync, std::string_view own, bool incremental, CountsByRoom& known) {
  if (!incremental) known.clear();
  const auto* r = matrix::object_member(sync, "rooms");
  if (!r) return;
  if (const auto* join = matrix::object_member(*r, "join")) {
    for (auto it = join->begin(); it != join->end(); ++it) {
      const matrix::Json& room = it.value();
      auto& k = known[it.key()];
      if (const auto* un = matrix::object_member(room, "unread_notifications")) {
        k.notif = count_of(*un, "notification_count");
        k.highlight = count_of(*un, "highlight_count");
      } else if (!incremental) {
        k.notif = k.highlight = 0;
      }
      const matrix::Json* events = nullptr;
      if (const auto* tl = matrix::object_member(room, "timeline")) events = matrix::array_member(*tl, "events");
      if (!incremental || (events && !events->empty())) k.tail_mine = sync_tail_mine(events, own);
    }
  }
  if (incremental) {
    if (const auto* leave = matrix::object_member(*r, "leave"))
      for (auto it = leave->begin(); it != leave->end(); ++it) known.erase(it.key());
  }
}

app::Json counts_dto(const CountsByRoom& known, const matrix::sync::RoomStore& rooms) {
  app::Json counts = app::Json::array();
  for (const auto& [id, k] : known) {
    if (k.notif == 0 && k.highlight == 0) continue;
    app::Json dto = app::Json::object();
    dto["room_id"] = id;
    dto["notif"] = k.notif;
    dto["highlight"] = k.highlight;
    dto["tail_mine"] = k.tail_mine ? app::Json(*k.tail_mine) : app::Json(nullptr);
    counts.push_back(std::move(dto));
  }
  app::Json forums = app::Json::array();
  for (const auto& room : rooms.joined_rooms()) {
    if (!room.info().is_space() || !room_source(room)) continue;
    auto children = space_child_ids(room.info());
    if (children.empty()) continue;
    app::Json dto = app::Json::object();
    dto["space_id"] = room.id();
    dto["children"] = children;
    forums.push_back(std::move(dto));
  }
  app::Json out = app::Json::object();
  out["counts"] = std::move(counts);
  out["forum_children"] = std::move(forums);
  return out;
}

// The counts known per room store (so per client): the position of the last answer and the
// rooms merged so far.
struct CountsMemo {
  std::weak_ptr<const matrix::sync::RoomStore> rooms;
  std::string user;
  std::optional<std::string> since;
  CountsByRoom known;
  uint64_t generation = 0;  // moved on by every merge
};
std::mutex g_memo_mu;
std::vector<CountsMemo> g_memos;

CountsMemo& memo_for_locked(const matrix::sync::RoomStore& rooms, const std::string& user) {
  std::erase_if(g_memos, [](const CountsMemo& m) { return m.rooms.expired(); });
  auto self = rooms.weak_from_this();
  for (auto& m : g_memos)
    if (!m.rooms.owner_before(self) && !self.owner_before(m.rooms)) {
      if (m.user != user) m = CountsMemo{self, user, std::nullopt, {}, m.generation + 1};
      return m;
    }
  g_memos.push_back(CountsMemo{self, user, std::nullopt, {}, 0});
  return g_memos.back();
}

}  // namespace

app::Json unread_counts_from_sync(const matrix::Json& sync, std::string_view own, const matrix::sync::RoomStore& rooms) {
  CountsByRoom known;
  merge_sync_counts(sync, own, false, known);
  return counts_dto(known, rooms);
}

Error unread_http_error(Error e) {
  if (e.kind != ErrorKind::Http || e.http_status == 0) return e;
  auto phrase = http::detail::reason_phrase(e.http_status);
  e.message = phrase.empty() ? fmt::format("HTTP {}", e.http_status) : fmt::format("HTTP {} {}", e.http_status, phrase);
  return e;
}

Result<app::Json> room_unread_counts(const Context& ctx, matrix::Client& client, const matrix::sync::RoomStore& rooms) {
  if (!client.access_token()) return make_error("нет сессии");
  auto user_id = client.user_id();
  const std::string own = user_id ? user_id->str() : std::string();
  matrix::sync::SyncOnceOptions opt;
  opt.filter = std::string(kUnreadSyncFilter);
  opt.timeout = std::chrono::milliseconds(0);
  opt.set_presence = "offline";
  uint64_t generation = 0;
  {
    std::lock_guard lock(g_memo_mu);
    auto& memo = memo_for_locked(rooms, own);
    opt.since = memo.since;
    generation = memo.generation;
  }
  auto answer = matrix::sync::sync_once(ctx.with_timeout(kCountsDeadline), client, opt);
  std::lock_guard lock(g_memo_mu);
  auto& memo = memo_for_locked(rooms, own);
  if (!answer.ok()) {
    if (opt.since && memo.generation == generation) {  // start afresh next time
      memo.since.reset();
      memo.known.clear();
      ++memo.generation;
    }
    return unread_http_error(std::move(answer).error());
  }
  // A call that overtook this one merged a later answer already: keep it.
  if (memo.generation != generation) return counts_dto(memo.known, rooms);
  auto next = matrix::string_member(*answer, "next_batch");
  merge_sync_counts(*answer, own, opt.since.has_value(), memo.known);
  app::Json out = counts_dto(memo.known, rooms);
  ++memo.generation;
  memo.since = next && !next->empty() ? next : std::nullopt;
  if (!memo.since) memo.known.clear();  // nothing to continue from: the next call asks afresh
  return out;
}

Status set_room_unread(const Context& ctx, matrix::Client& client, const matrix::sync::Room& room, bool unread) {
  if (room.info().marked_unread() == unread) return {};
  auto user = client.user_id();
  if (!user) return make_error("matrix client: not signed in");
  matrix::Json content = {{"unread", unread}};
  MVX_TRY(client.request(ctx, "PUT",
                         {"_matrix", "client", "v3", "user", user->str(), "rooms", room.id(), "account_data",
                          "m.marked_unread"},
                         {}, std::move(content)));
  return {};
}

}  // namespace mvx::sync
