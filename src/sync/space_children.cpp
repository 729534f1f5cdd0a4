#include "sync/space_children.h"

#include <algorithm>

#include "platform/matrix/ids.h"
#include "sync/people.h"
#include "sync/roomlist.h"

namespace mvx::sync {

namespace {

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json child_row(const matrix::sync::Room& room, const std::string& listed_id) {
  const matrix::sync::RoomInfo& info = room.info();
  const std::string display = room_row_name(room);
  const std::optional<std::string> source = room_source_deep(room);
  const ChannelFacts facts = channel_list_facts(room, source.has_value());
  Json row = Json::object();
  row["id"] = listed_id;
  row["name"] = channel_list_name(facts, display);
  row["source"] = nullable(source);
  row["unread"] = std::max<int64_t>(info.unread_messages, 0);
  row["notif"] = std::max<int64_t>(info.unread_notification_count(), 0);
  row["mentions"] = std::max<int64_t>(info.unread_highlight_count(), 0);
  row["avatarUrl"] = nullable(info.avatar_url());
  row["members"] = std::max<int64_t>(info.active_members_count(), 0);
  row["kind"] = "room";
  row["pinned"] = false;
  row["pinOrder"] = nullptr;
  row["archived"] = false;
  row["isLive"] = true;
  row["markedUnread"] = info.marked_unread();
  row["folders"] = Json::array();
  row["dmUserId"] = nullptr;
  if (facts.pair) row["channelPair"] = true;
  if (facts.unnamed) row["channelUnnamed"] = true;
  if (facts.unknown) row["channelUnknown"] = true;
  row["recency"] = info.recency_stamp ? Json(*info.recency_stamp) : Json(nullptr);
  return row;
}

}  // namespace

std::vector<std::string> space_child_ids(const matrix::sync::RoomInfo& space) {
  std::vector<std::string> ids;
  for (const matrix::Event* ev : space.state_events("m.space.child")) {
    const matrix::Json& raw = ev->json();
    auto content = raw.find("content");
    if (content == raw.end() || !content->is_object() || !content->contains("via")) continue;
    auto key = raw.find("state_key");
    if (key == raw.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) continue;
    ids.push_back(key->get<std::string>());
  }
  return ids;
}

Result<Json> space_children(const matrix::sync::RoomStore& rooms, std::string_view space_id) {
  auto id = MVX_TRY(matrix::RoomId::parse(space_id));
  auto space = rooms.room(id.str());
  if (!space) return make_error(std::string(kSpaceNotFound));

  std::vector<std::pair<int64_t, Json>> rows;
  for (const std::string& child : space_child_ids(space->info())) {
    if (!matrix::RoomId::parse(child).ok()) continue;
    auto room = rooms.room(child);
    if (!room) continue;
    rows.emplace_back(room->info().unread_messages, child_row(*room, child));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json out = Json::array();
  for (auto& [unread, row] : rows) out.push_back(std::move(row));
  return out;
}

}  // namespace mvx::sync
