/*
 * Finds a room's encryption settings and its members by asking the local room store first and the
 * server second. Settings found in the store are rebuilt from it on each call, while those built
 * from server state are kept in m_encrypted under m_mu. A failed settings request goes back as an
 * error, so it is not mistaken for an unencrypted room.
 */
#include "platform/matrix/e2ee/room_facts.h"

#include "platform/matrix/membership_actions.h"
#include "platform/matrix/room_actions.h"

namespace mvx::matrix::e2ee {

namespace {

// The content of one state event of the room from the server; nothing when it has none.
Result<std::optional<Json>> server_state(const Context& ctx, Client& client, const RoomId& room,
                                         std::string_view type) {
  auto answer = client.request(ctx, "GET",
                               {"_matrix", "client", "v3", "rooms", room.str(), "state", std::string(type), ""});
  if (!answer) {
    // Only this error becomes an empty optional. Any other must stay an error, because settings()
    // reads empty as "not encrypted".
    if (no_such_state(answer.error())) return std::optional<Json>{};
    return answer.error();
  }
  return std::optional<Json>{std::move(*answer)};
}

std::vector<RoomMember> to_members(const std::vector<sync::RoomMember>& members) {
  std::vector<RoomMember> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back({m.user_id, m.membership});
  return out;
}

}  // namespace

Result<std::optional<RoomEncryptionSettings>> RoomFacts::settings(const Context& ctx, const RoomId& room) {
  if (m_rooms) {
    auto r = m_rooms->room(room.str());
    if (const Event* enc = r ? r->info().state_event("m.room.encryption") : nullptr) {
      const auto& info = r->info();
      auto history = info.state_string("m.room.history_visibility", "history_visibility").value_or("shared");
      return std::optional<RoomEncryptionSettings>{RoomEncryptionSettings::from_event_content(enc->content(), history)};
    }
  }
  {
    // The lock ends before the server is asked, so a slow request does not block other rooms. Two
    // threads may then both fetch the same room, and the later write replaces the earlier one.
    std::lock_guard g(m_mu);
    if (auto it = m_encrypted.find(room.str()); it != m_encrypted.end()) return std::optional{it->second};
  }
  auto enc = MVX_TRY(server_state(ctx, *m_client, room, "m.room.encryption"));
  if (!enc) return std::optional<RoomEncryptionSettings>{};
  auto history_content = MVX_TRY(server_state(ctx, *m_client, room, "m.room.history_visibility"));
  std::string history = "shared";
  if (history_content) history = string_member(*history_content, "history_visibility").value_or("shared");
  // Content that is not an object is read as {}, so the room still counts as encrypted.
  auto settings = RoomEncryptionSettings::from_event_content(enc->is_object() ? *enc : Json::object(), history);
  std::lock_guard g(m_mu);
  m_encrypted[room.str()] = settings;
  return std::optional{settings};
}

Result<std::vector<RoomMember>> RoomFacts::members(const Context& ctx, const RoomId& room) {
  if (m_rooms) {
    if (auto r = m_rooms->room(room.str())) {
      if (r->info().members_synced) return to_members(r->info().members());
      // A failed fetch is not returned; control falls through to get_members() below.
      auto fetched = m_rooms->fetch_members(ctx, room.str());
      if (fetched) return to_members(*fetched);
    }
  }
  auto events = MVX_TRY(get_members(ctx, *m_client, room));
  std::vector<RoomMember> out;
  for (const auto& e : events) {
    auto user = e.state_key();
    auto membership = string_member(e.content(), "membership");
    if (user && membership) out.push_back({*user, *membership});
  }
  return out;
}

}  // namespace mvx::matrix::e2ee
