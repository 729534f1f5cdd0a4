/*
 * Reads and writes the user's group-invite mode and ignored-user list, and lists the ignored users
 * with their profiles. Blocking and unblocking differ by one flag and share change_ignored(),
 * which holds a write lock while it reads the stored content, lets ignored_list_change() compute
 * the new one and sends it. Both write paths finish with account_data_absent_reset().
 */
#include "rooms/privacy.h"

#include "platform/matrix/account_actions.h"
#include "platform/matrix/ids.h"
#include "platform/matrix/json_util.h"
#include "rooms/people_dto.h"
#include "rooms/rooms_common.h"
#include "session/account_data.h"
#include "session/client_access.h"
#include "sync/invites.h"
#include "sync/people.h"

namespace mvx::rooms {

using nlohmann::json;

namespace {

constexpr auto kAccountDataDeadline = std::chrono::seconds(30);

Status change_ignored(const Context& outer, app::AppState& state, std::string_view user_id,
                      const std::optional<std::string>& session, bool add) {
  auto client = MVX_TRY(client_for_write(state, session));
  auto user = MVX_TRY(matrix::UserId::parse(user_id));
  auto me = client->user_id();
  if (!me) return make_error("нет user_id");
  // Only adding is refused for the own id; an own entry that is already in the list can still be
  // removed.
  if (add && me->str() == user.str()) return make_error(std::string(kBlockSelf));
  // The timeout is set before the lock is taken, so the wait for the lock, the read and the write
  // share one 30-second budget.
  const Context ctx = outer.with_timeout(kAccountDataDeadline);
  auto lock = session::account_data_write_lock(*client, sync::kIgnoredUsersType);
  // The guard lives until the function returns, so the read and the write below fall under the
  // same lock. Releasing it between them would let another change slip in and be overwritten.
  auto guard = MVX_TRY(lock->lock(ctx));
  auto stored = MVX_TRY(session::read_global_account_data_for_write(ctx, *client, sync::kIgnoredUsersType));
  auto changed = ignored_list_change(stored, user.str(), add);
  // None means the user was not in the list when unblocking; that counts as success and nothing is
  // sent.
  if (changed) MVX_TRY(matrix::set_account_data(ctx, *client, sync::kIgnoredUsersType, *changed));
  session::account_data_absent_reset();
  return ok_status();
}

}  // namespace

Result<std::string> get_group_invite_policy(const Context& ctx, app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  return sync::read_group_invite_policy(ctx, *client);
}

Status set_group_invite_policy(const Context& ctx, app::AppState& state, std::string_view mode,
                               const std::optional<std::string>& session) {
  if (mode != "nobody" && mode != "contacts" && mode != "everybody") return make_error("недопустимый режим");
  auto client = MVX_TRY(client_for_write(state, session));
  // The content is sent as this single key without reading the stored one, so no read-modify-write
  // lock is involved.
  MVX_TRY(matrix::set_account_data(ctx, *client, sync::kGroupInvitePolicyType, json{{"mode", mode}}));
  session::account_data_absent_reset();
  return ok_status();
}

// Missing, unparsable or non-object stored content counts as an empty object. Removing "@a:hs"
// from {"ignored_users": {"@a:hs": {}}, "x": 1} gives {"ignored_users": {}, "x": 1}, and removing
// it once more gives none.
std::optional<json> ignored_list_change(const std::optional<std::string>& stored, std::string_view user, bool add) {
  json content = json::object();
  if (stored) {
    auto parsed = matrix::parse_json(*stored, "m.ignored_user_list");
    if (parsed.ok() && parsed->is_object()) content = std::move(*parsed);
  }
  if (!content.contains("ignored_users") || !content["ignored_users"].is_object())
    content["ignored_users"] = json::object();
  auto& list = content["ignored_users"];
  const std::string key(user);
  if (add) {
    list[key] = json::object();  // written again when already there, as a repeated block asks
  } else {
    if (!list.contains(key)) return std::nullopt;
    list.erase(key);
  }
  return content;
}

Status block_user(const Context& ctx, app::AppState& state, std::string_view user_id,
                  const std::optional<std::string>& session) {
  return change_ignored(ctx, state, user_id, session, true);
}

Status unblock_user(const Context& ctx, app::AppState& state, std::string_view user_id,
                    const std::optional<std::string>& session) {
  return change_ignored(ctx, state, user_id, session, false);
}

Result<nlohmann::ordered_json> blocked_users(const Context& ctx, app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  auto ids = MVX_TRY(sync::read_ignored_users(ctx, *client));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& id : ids) {
    auto user = matrix::UserId::parse(id);
    // An id that is not a valid user id cannot be looked up and gets no row.
    if (!user.ok()) continue;
    auto profile = matrix::get_profile(ctx, *client, *user);
    if (profile.ok()) {
      out.push_back(user_dto(id, sync::clean_display_name(profile->displayname), profile->avatar_url));
    } else {
      // A failed profile request does not fail the list: the user still gets a row, with null name
      // and avatar. Profiles are requested one after another, so the time grows with the length of
      // the list.
      out.push_back(user_dto(id, std::nullopt, std::nullopt));
    }
  }
  return out;
}

}  // namespace mvx::rooms
