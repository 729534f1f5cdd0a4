/*
 * Works out whom the user can be offered as a contact, either by folding the members of the joined
 * rooms into one row per person or by asking the homeserver's user directory. list_contacts hands
 * visit_joined_members to contacts_from_rooms as a callback, so the folding and sorting do not
 * depend on where a room's member list comes from. Both routes pass each id through the same
 * filter, `offered`, and end in DTO arrays.
 */
#include "rooms/contacts.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "app/utf8.h"
#include "platform/matrix/search_actions.h"
#include "rooms/people_dto.h"
#include "session/client_access.h"
#include "sync/client_sync.h"
#include "sync/people.h"

namespace mvx::rooms {

using nlohmann::ordered_json;

namespace {

// With an empty `me`, which callers pass when the client has no user id, the first test excludes
// nobody.
bool offered(std::string_view me, std::string_view id) {
  return id != me && !sync::is_bridge_ghost(id) && !sync::hidden_from_people_discovery(me, id);
}

}  // namespace

// The callback's status is dropped, so one unreadable room does not spoil the list.
// visit_joined_members can fail only before its first visit, so a failed room adds nothing to the
// counts.
ordered_json contacts_from_rooms(const std::vector<matrix::sync::Room>& rooms, std::string_view me,
                                 const JoinedMembersOf& members_of) {
  struct Entry {
    bool has_name = false;
    std::optional<std::string> name;
    std::optional<std::string> avatar;
    // Rises by one per visit, so it is the number of counted rooms in which the person is joined.
    uint32_t count = 0;
  };
  std::unordered_map<std::string, Entry> map;
  std::unordered_set<std::string> refused;  // each person is judged once
  for (const auto& room : rooms) {
    if (room.info().is_space() || sync::room_source(room)) continue;
    (void)members_of(room, [&](const MemberView& m) {
      auto it = map.find(std::string(m.user_id));
      if (it == map.end()) {
        std::string id(m.user_id);
        if (refused.count(id)) return;
        if (!offered(me, id)) {
          refused.insert(std::move(id));
          return;
        }
        it = map.try_emplace(std::move(id)).first;
      }
      Entry& e = it->second;
      ++e.count;
      // The first name and the first avatar met in room order stay; they may come from different
      // rooms.
      if (!e.name && m.display_name) e.name = *m.display_name;
      if (!e.avatar && m.avatar_url) e.avatar = *m.avatar_url;
    });
  }
  // `id` and `entry` point into `map`, which must stay alive and unchanged until the DTOs are
  // built.
  struct Row {
    const std::string* id;
    std::optional<std::string> name;
    const Entry* entry;
    std::string sort_name;
  };
  std::vector<Row> rows;
  rows.reserve(map.size());
  for (const auto& [id, e] : map) {
    auto name = sync::clean_display_name(e.name);
    std::string sort = sync::lower_text(name ? *name : sync::localpart(id));
    rows.push_back({&id, std::move(name), &e, std::move(sort)});
  }
  // The user id breaks ties between equal names; without it their order would follow the hash
  // map's iteration and could change between calls.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.sort_name != b.sort_name) return a.sort_name < b.sort_name;
    return *a.id < *b.id;
  });
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) out.push_back(contact_dto(*r.id, r.name, r.entry->avatar, r.entry->count));
  return out;
}

Status visit_joined_members(const Context& ctx, const matrix::sync::Room& room, const MemberVisitor& visit) {
  const auto& info = room.info();
  if (!info.members_synced) {
    auto members = MVX_TRY(room.joined_members(ctx));
    // The views point into `members`, so a visitor must copy what it wants to keep.
    for (const auto& m : members)
      visit({m.user_id, m.display_name ? &*m.display_name : nullptr, m.avatar_url ? &*m.avatar_url : nullptr});
    return ok_status();
  }
  auto type = info.state.find(std::string_view("m.room.member"));
  if (type == info.state.end()) return ok_status();
  // A missing key and a value that is not a string both give null, so malformed content cannot
  // throw here.
  auto text = [](const nlohmann::json& content, std::string_view key) -> const std::string* {
    auto it = content.find(key);
    return it != content.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  for (const auto& [user, ev] : type->second) {
    const auto& content = ev->content();
    const std::string* membership = text(content, "membership");
    if (!membership || *membership != "join") continue;
    visit({user, text(content, "displayname"), text(content, "avatar_url")});
  }
  return ok_status();
}

Result<ordered_json> list_contacts(const Context& ctx, app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  auto me = client->user_id();
  auto rooms = MVX_TRY(sync::rooms_for(ctx, client));
  return contacts_from_rooms(rooms->joined_rooms(), me ? me->str() : std::string(),
                             [&](const matrix::sync::Room& room, const MemberVisitor& visit) {
                               return visit_joined_members(ctx, room, visit);
                             });
}

Result<ordered_json> search_users(const Context& ctx, app::AppState& state, std::string_view query) {
  const std::string term(app::utf8::trim(app::utf8::lossy(query)));
  // A blank query is answered before a client is asked for, so it succeeds even when none is
  // available.
  if (term.empty()) return ordered_json::array();
  auto client = MVX_TRY(session::client_from(state));
  auto me_id = client->user_id();
  const std::string me = me_id ? me_id->str() : std::string();
  auto found = MVX_TRY(matrix::search_user_directory(ctx, *client, term, 20));
  ordered_json out = ordered_json::array();
  for (const auto& u : found.results) {
    // Filtering happens after the search, so the answer can hold fewer rows than the directory
    // returned.
    if (!offered(me, u.user_id.str())) continue;
    out.push_back(user_dto(u.user_id.str(), sync::clean_display_name(u.display_name), u.avatar_url));
  }
  return out;
}

}  // namespace mvx::rooms
