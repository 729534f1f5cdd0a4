#include "sync/unread.h"

#include <chrono>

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

app::Json unread_counts_from_sync(const matrix::Json& sync, std::string_view own, const matrix::sync::RoomStore& rooms) {
  app::Json counts = app::Json::array();
  if (const auto* r = matrix::object_member(sync, "rooms")) {
    if (const auto* join = matrix::object_member(*r, "join")) {
      for (auto it = join->begin(); it != join->end(); ++it) {
        const matrix::Json& room = it.value();
        uint64_t notif = 0, highlight = 0;
        if (const auto* un = matrix::object_member(room, "unread_notifications")) {
          notif = count_of(*un, "notification_count");
          highlight = count_of(*un, "highlight_count");
        }
        if (notif == 0 && highlight == 0) continue;
        const matrix::Json* events = nullptr;
        if (const auto* tl = matrix::object_member(room, "timeline")) events = matrix::array_member(*tl, "events");
        auto tail = sync_tail_mine(events, own);
        app::Json dto = app::Json::object();
        dto["room_id"] = it.key();
        dto["notif"] = notif;
        dto["highlight"] = highlight;
        dto["tail_mine"] = tail ? app::Json(*tail) : app::Json(nullptr);
        counts.push_back(std::move(dto));
      }
    }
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

Error unread_http_error(Error e) {
  if (e.kind != ErrorKind::Http || e.http_status == 0) return e;
  auto phrase = http::detail::reason_phrase(e.http_status);
  e.message = phrase.empty() ? fmt::format("HTTP {}", e.http_status) : fmt::format("HTTP {} {}", e.http_status, phrase);
  return e;
}

Result<app::Json> room_unread_counts(const Context& ctx, matrix::Client& client, const matrix::sync::RoomStore& rooms) {
  if (!client.access_token()) return make_error("нет сессии");
  matrix::sync::SyncOnceOptions opt;
  opt.filter = std::string(kUnreadSyncFilter);
  opt.timeout = std::chrono::milliseconds(0);
  opt.set_presence = "offline";
  auto answer = matrix::sync::sync_once(ctx.with_timeout(kCountsDeadline), client, opt);
  if (!answer.ok()) return unread_http_error(std::move(answer).error());
  auto user = client.user_id();
  return unread_counts_from_sync(*answer, user ? user->str() : std::string(), rooms);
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
