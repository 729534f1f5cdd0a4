/*
 * Answers the forum queries from the room store. joined_topics() is the shared step that turns a
 * space into its topic rooms: forum_topics() makes a row of each in child order, while
 * forum_previews() sorts them by time and keeps at most one per space. The send verdicts stand
 * apart and work on plain room ids. Topic rows get a sender name; preview rows leave it null.
 */
#include "sync/forum_topics.h"

#include <algorithm>

#include "platform/matrix/ids.h"
#include "sync/forum_text.h"
#include "sync/people.h"
#include "sync/roomlist.h"
#include "sync/space_children.h"

namespace mvx::sync {

namespace {

using matrix::sync::Membership;
using matrix::sync::Room;

// The encrypted type counts as well, so a topic whose newest message could not be decrypted can
// still be the preview.
bool is_previewable_type(const std::optional<std::string>& type) {
  return type && (*type == "m.room.message" || *type == matrix::kEncryptedEventType || *type == "m.sticker");
}

std::string_view send_verdict(const matrix::sync::RoomStore& rooms, const std::string& id,
                              const std::optional<std::string>& own) {
  // Whatever prevents the check (a bad id, no user id, a room not joined, unreadable power levels)
  // gives "unknown", so "denied" means the levels were read and do not allow sending.
  if (!matrix::RoomId::parse(id).ok() || !own) return "unknown";
  auto room = rooms.room(id);
  if (!room || room->membership() != Membership::Joined) return "unknown";
  auto pl = room->info().power_levels();
  if (!pl.ok()) return "unknown";
  bool can = pl->user_can_send(*own, "m.room.message", false);
  // A message of an encrypted topic goes out as "m.room.encrypted": that level counts too.
  if (can && room->info().encryption_state() == matrix::sync::EncryptionState::Encrypted)
    can = pl->user_can_send(*own, matrix::kEncryptedEventType, false);
  return can ? "allowed" : "denied";
}

}  // namespace

std::vector<Room> joined_topics(const matrix::sync::RoomStore& rooms, const Room& space) {
  std::vector<Room> topics;
  for (const std::string& id : space_child_ids(space.info())) {
    // Child ids come from the space's own data, so a malformed one is skipped rather than failing
    // the whole list.
    if (!matrix::RoomId::parse(id).ok()) continue;
    auto room = rooms.room(id);
    if (!room || room->membership() != Membership::Joined || room->info().is_space()) continue;
    topics.push_back(std::move(*room));
  }
  return topics;
}

Result<Json> forum_topics(const matrix::sync::RoomStore& rooms, std::string_view space_id, const std::string& own) {
  auto id = MVX_TRY(matrix::RoomId::parse(space_id));
  auto space = rooms.room(id.str());
  if (!space) return make_error(std::string(kForumNotFound));
  if (!space->info().is_space()) return make_error(std::string(kNotAForum));

  Json topics = Json::array();
  for (const Room& topic : joined_topics(rooms, *space)) {
    const matrix::sync::RoomInfo& info = topic.info();
    const std::string name = info.explicit_name().value_or("");
    ForumLastDto last = last_of(info, own);
    fill_sender_name(info, own, last);
    bool pinned = false;
    std::optional<double> pin_order;
    if (auto tags = info.tags()) {
      if (auto it = tags->find(std::string(kForumPinTag)); it != tags->end()) {
        // The tag's presence alone pins the topic; without it pinOrder is null.
        pinned = true;
        pin_order = it->second;
      }
    }
    Json row = Json::object();
    row["roomId"] = topic.id();
    row["name"] = name;
    // The name itself goes out untrimmed and only the flag looks at the trimmed form: a name of
    // just U+00A0 is sent as it is, with nameKnown false.
    row["nameKnown"] = !text::trim_unicode(name).empty();
    row["last"] = last.to_json();
    row["pinned"] = pinned;
    row["pinOrder"] = pin_order ? Json(*pin_order) : Json(nullptr);
    topics.push_back(std::move(row));
  }
  Json out = Json::object();
  out["spaceId"] = std::string(space_id);
  out["spaceName"] = room_row_name(*space);
  out["topics"] = std::move(topics);
  return out;
}

Json forum_previews(const matrix::sync::RoomStore& rooms, const std::string& own) {
  Json out = Json::array();
  for (const Room& space : rooms.joined_rooms()) {
    if (!space.info().is_space() || !room_source(space)) continue;
    std::vector<std::pair<int64_t, Room>> topics;
    // std::move only casts here and the room is moved inside emplace_back(), so latest_ts() reads
    // an intact room whichever argument is evaluated first.
    for (Room& topic : joined_topics(rooms, space)) topics.emplace_back(latest_ts(topic.info(), own), std::move(topic));
    std::stable_sort(topics.begin(), topics.end(), [](const auto& a, const auto& b) {
      // Newest first, with equal times ordered by room id so that the choice does not depend on
      // child order.
      if (a.first != b.first) return a.first > b.first;
      return a.second.id() < b.second.id();
    });
    for (const auto& [ts, topic] : topics) {
      ForumLastDto last = last_of(topic.info(), own);
      // The list runs from newest to oldest, so a topic without a known time ends the search. With
      // a rename at 500, a message at 300 and an empty topic at 0, the rename is passed over and
      // the message becomes the preview.
      if (last.ts < 1) break;
      if (!is_previewable_type(last.type)) continue;
      Json row = Json::object();
      row["spaceId"] = space.id();
      row["topicRoomId"] = topic.id();
      row["topicName"] = topic.info().explicit_name().value_or("");
      row["last"] = last.to_json();
      out.push_back(std::move(row));
      // One row per forum is enough; a forum without a previewable topic gets none.
      break;
    }
  }
  return out;
}

Json forum_topics_can_send(const matrix::sync::RoomStore& rooms, const std::vector<std::string>& room_ids,
                           const std::optional<std::string>& own) {
  Json out = Json::array();
  // Repeated ids are not merged and a malformed id still gets its row, so the caller can match
  // answers by position.
  for (const std::string& id : room_ids) {
    Json row = Json::object();
    row["roomId"] = id;
    row["verdict"] = std::string(send_verdict(rooms, id, own));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace mvx::sync
