/*
 * Lists the people of a room with their power levels and carries out moderation on them. For the
 * main list, level_source settles the levels, members_with gathers the members, and member_rows
 * joins the two into sorted rows. The banned and knocking lists go through list_with, which needs
 * no levels. Member lists come from local state when it is complete and from the homeserver
 * otherwise, and reject_bot_shortcut guards the invite path.
 */
#include "rooms/members.h"

#include <algorithm>

#include "app/app_state.h"
#include "platform/matrix/ids.h"
#include "platform/matrix/membership_actions.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/power_levels.h"
#include "platform/settings/settings.h"
#include "rooms/power_levels.h"
#include "rooms/rooms_common.h"
#include "session/client_access.h"
#include "sync/people.h"
#include "sync/room_details.h"

namespace mvx::rooms {

using nlohmann::ordered_json;

namespace {

ordered_json or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// The members of the room with one of the memberships, fetched from the homeserver first when
// the local list is not complete.
Result<std::vector<matrix::sync::RoomMember>> members_with(const Context& ctx, const RoomAt& at,
                                                           std::initializer_list<std::string_view> memberships) {
  auto wanted = [&](std::string_view m) {
    return std::find(memberships.begin(), memberships.end(), m) != memberships.end();
  };
  std::vector<matrix::sync::RoomMember> out;
  const auto& info = at.room.info();
  // An incomplete local list would silently miss people, so the full list is fetched and a failed
  // fetch fails the call. Both branches apply the same membership filter.
  if (!info.members_synced) {
    auto all = MVX_TRY(at.rooms->fetch_members(ctx, at.id.str()));
    for (auto& m : all)
      if (wanted(m.membership)) out.push_back(std::move(m));
    return out;
  }
  auto type = info.state.find(std::string_view("m.room.member"));
  if (type == info.state.end()) return out;
  out.reserve(type->second.size());
  auto text = [](const nlohmann::json& content, std::string_view key) -> const std::string* {
    auto it = content.find(key);
    return it != content.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  for (const auto& [user, ev] : type->second) {
    const auto& content = ev->content();
    const std::string* membership = text(content, "membership");
    // An event without a readable membership is skipped, not guessed at.
    if (!membership || !wanted(*membership)) continue;
    const std::string* name = text(content, "displayname");
    const std::string* avatar = text(content, "avatar_url");
    out.push_back({user, *membership, name ? std::optional(*name) : std::nullopt,
                   avatar ? std::optional(*avatar) : std::nullopt});
  }
  return out;
}

// Levels from the synced state, needing no request. level_source falls back on them and also takes
// the creators' level from them.
LevelSource store_levels(const matrix::sync::RoomInfo& info) {
  auto [users, def] = sync::pl_users_from_store(info);
  LevelSource s;
  s.users.insert(users.begin(), users.end());
  s.users_default = def;
  return s;
}

// Prefers levels read fresh from the homeserver and falls back to the store when the read fails,
// is empty or does not parse. It therefore never fails, and a member list can still be shown
// without a fresh read.
LevelSource level_source(const Context& ctx, const RoomAt& at) {
  const auto& info = at.room.info();
  // A room of two or fewer gets an empty source without any request, so each row there shows the
  // default level of LevelSource.
  if (info.active_members_count() <= 2) return {};
  auto content = matrix::get_power_levels(ctx, *at.client, at.id);
  if (!content.ok() || !*content) return store_levels(info);
  auto typed = matrix::sync::PowerLevels::from_content(**content);
  if (!typed.ok()) return store_levels(info);
  LevelSource s;
  s.users.insert(typed->users.begin(), typed->users.end());
  s.users_default = typed->users_default;
  const auto store = store_levels(info);
  // A creator whom the store puts at kMaxLevel keeps that level even if the fresh content gives
  // another or none. If the content lists no creator and `users_default` is 0, the creator would
  // otherwise appear as an ordinary member. Creators with a lower stored level keep what the
  // homeserver says.
  for (const auto& c : info.creators()) {
    auto it = store.users.find(c);
    if (it != store.users.end() && it->second == kMaxLevel) s.users[c] = kMaxLevel;
  }
  return s;
}

std::string me_of(const matrix::Client& client) {
  auto me = client.user_id();
  return me ? me->str() : std::string();
}

// Serves lists in which levels play no part: `power_level` is a fixed 0, not the person's real
// level, and the rows keep the order of members_with, unsorted.
Result<ordered_json> list_with(const Context& ctx, app::AppState& state, std::string_view room_id,
                               std::string_view membership) {
  auto client = MVX_TRY(session::client_from(state));
  const std::string me = me_of(*client);
  auto at = MVX_TRY(room_at(ctx, client, room_id));
  auto members = MVX_TRY(members_with(ctx, at, {membership}));
  ordered_json out = ordered_json::array();
  for (const auto& m : members)
    out.push_back(MemberDto{m.user_id, m.display_name, m.avatar_url, 0, std::string(membership), m.user_id == me}
                      .to_json());
  return out;
}

}  // namespace

ordered_json MemberDto::to_json() const {
  // The six keys are distinct and in order: appended without the per-key search of operator[].
  ordered_json j = ordered_json::object();
  auto& o = j.get_ref<ordered_json::object_t&>();
  o.reserve(6);
  o.emplace_back("user_id", user_id);
  o.emplace_back("display_name", or_null(display_name));
  o.emplace_back("avatar_url", or_null(avatar_url));
  o.emplace_back("power_level", power_level);
  o.emplace_back("membership", membership);
  o.emplace_back("is_me", is_me);
  return j;
}

// Turns members into display rows, taking `users_default` for anyone without an own entry in
// `levels`.
std::vector<MemberDto> member_rows(const std::vector<matrix::sync::RoomMember>& members, const LevelSource& levels,
                                   std::string_view me) {
  // Holds the lower-cased name beside its row, so it is computed once per member and not in each
  // comparison.
  struct Keyed {
    MemberDto row;
    std::string sort_name;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(members.size());
  for (const auto& m : members) {
    auto it = levels.users.find(m.user_id);
    const int64_t level = it != levels.users.end() ? it->second : levels.users_default;
    // Anything other than "invite" is labelled "join", so the input must hold only joined and
    // invited members, as room_members ensures.
    const std::string membership = m.membership == "invite" ? "invite" : "join";
    std::string name = sync::lower_text(m.display_name ? *m.display_name : sync::localpart(m.user_id));
    keyed.push_back({MemberDto{m.user_id, m.display_name, m.avatar_url, level, membership, m.user_id == me},
                     std::move(name)});
  }
  // Joined members come before invited ones, then higher levels first, then names. A joined "zoe"
  // at 0 thus precedes an invited "adam" at 100, and among joined members 100 precedes 50. The
  // stable sort leaves full ties in input order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    const bool aj = a.row.membership == "join", bj = b.row.membership == "join";
    if (aj != bj) return aj;
    if (a.row.power_level != b.row.power_level) return a.row.power_level > b.row.power_level;
    return a.sort_name < b.sort_name;
  });
  std::vector<MemberDto> rows;
  rows.reserve(keyed.size());
  for (auto& k : keyed) rows.push_back(std::move(k.row));
  return rows;
}

ordered_json member_rows_json(const std::vector<MemberDto>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) out.push_back(r.to_json());
  return out;
}

// Only the client, the room and the member list can make this fail; trouble with the power levels
// merely changes where they come from.
Result<ordered_json> room_members(const Context& ctx, app::AppState& state, std::string_view room_id) {
  auto client = MVX_TRY(session::client_from(state));
  const std::string me = me_of(*client);
  auto at = MVX_TRY(room_at(ctx, client, room_id));
  const LevelSource levels = level_source(ctx, at);
  auto members = MVX_TRY(members_with(ctx, at, {"join", "invite"}));
  return member_rows_json(member_rows(members, levels, me));
}

Result<ordered_json> banned_members(const Context& ctx, app::AppState& state, std::string_view room_id) {
  return list_with(ctx, state, room_id, "ban");
}

Result<ordered_json> knock_requests(const Context& ctx, app::AppState& state, std::string_view room_id) {
  return list_with(ctx, state, room_id, "knock");
}

// Refuses the whole list if one id is the configured bot account. Both sides are lower-cased, so a
// different spelling of the case does not get past, and an empty setting turns the check off.
Status reject_bot_shortcut(const std::vector<std::string>& user_ids) {
  const std::string bot = sync::lower_text(settings::current().card_only_bot_account);
  if (bot.empty()) return ok_status();
  for (const auto& id : user_ids) {
    if (sync::lower_text(id) == bot)
      return make_error(
          "Ботов добавляют через «Добавить бота» в карточке чата — там видно, что именно бот увидит.");
  }
  return ok_status();
}

Status moderate_member(const Context& ctx, app::AppState& state, Moderation action, std::string_view room_id,
                       std::string_view user_id, const std::optional<std::string>& reason,
                       const std::optional<std::string>& session) {
  auto at = MVX_TRY(room_at(ctx, state, room_id, session));
  // The id is parsed before the switch, so a malformed one is refused before any moderation
  // request is sent.
  auto user = MVX_TRY(matrix::UserId::parse(user_id));
  switch (action) {
    case Moderation::Kick:
      return matrix::kick_user(ctx, *at.client, at.id, user, reason);
    case Moderation::Ban:
      return matrix::ban_user(ctx, *at.client, at.id, user, reason);
    case Moderation::Unban:
      // `reason` is passed on only for a kick or a ban; unbanning and inviting ignore it.
      return matrix::unban_user(ctx, *at.client, at.id, user);
    case Moderation::Invite:
      // The bot check applies to invitations alone, so the bot account can still be kicked, banned
      // or unbanned here.
      MVX_TRY(reject_bot_shortcut({std::string(user_id)}));
      return matrix::invite_user(ctx, *at.client, at.id, user);
  }
  return ok_status();
}

}  // namespace mvx::rooms
