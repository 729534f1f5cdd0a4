/*
 * Keeps the favourite contacts as a list of user ids in one account-data entry of the form
 * {"user_ids": [...]}. Reads go through read_favorites, set_favorite rewrites the whole list under
 * a write lock, and favorite_contacts joins the ids with profiles for display.
 */
#include "calls/favorites.h"

#include "app/app_state.h"
#include "platform/matrix/account_actions.h"
#include "platform/matrix/client.h"
#include "platform/matrix/ids.h"
#include "notify/dnd.h"
#include "rooms/people_dto.h"
#include "session/client_access.h"
#include "sync/people.h"

namespace mvx::calls {

namespace {

using nlohmann::json;

std::string me_of(matrix::Client& client) {
  auto uid = client.user_id();
  return uid ? uid->str() : std::string();
}

}  // namespace

std::vector<std::string> favorites_from_content(const session::AccountDataContent& content) {
  if (!content) return {};
  // With exceptions switched off, bad JSON yields a discarded value. Absent, broken and wrongly
  // shaped content all read as an empty list.
  json doc = json::parse(*content, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto it = doc.find("user_ids");
  if (it == doc.end() || !it->is_array()) return {};
  return session::json_string_array(*it);
}

Result<std::vector<std::string>> read_favorites(const Context& ctx, matrix::Client& client, bool fresh) {
  auto content = MVX_TRY(session::read_global_account_data_prefer(ctx, client, kFavoritesType, fresh));
  return favorites_from_content(content);
}

Result<std::vector<std::string>> get_favorites(const Context& ctx, app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  return read_favorites(ctx, *client, false);
}

Result<std::vector<std::string>> set_favorite(const Context& ctx, app::AppState& state, const std::string& user_id,
                                              bool on) {
  auto client = MVX_TRY(session::client_from(state));
  auto lock = session::account_data_write_lock(*client, kFavoritesType);
  // Held from the read to the write. Otherwise two calls could both read [a], write [a, b] and [a,
  // c], and lose one addition.
  auto guard = MVX_TRY(lock->lock(ctx));
  auto list = MVX_TRY(read_favorites(ctx, *client, true));
  notify::retain_ids_except(list, user_id);
  // The id was taken out just before, so it cannot appear twice, and adding b to [b, c] again
  // gives [c, b]. Switching on a hidden user leaves them off the list.
  if (on && !sync::hidden_from_people_discovery(me_of(*client), user_id)) list.push_back(user_id);
  MVX_TRY(matrix::set_account_data(ctx, *client, kFavoritesType, json{{"user_ids", list}}));
  // Reached only when the write succeeded.
  session::account_data_absent_reset();
  return list;
}

Result<nlohmann::ordered_json> favorite_contacts(const Context& ctx, app::AppState& state) {
  auto client = MVX_TRY(session::client_from(state));
  const std::string me = me_of(*client);
  auto list = MVX_TRY(read_favorites(ctx, *client, false));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : list) {
    if (entry == me || sync::hidden_from_people_discovery(me, entry)) continue;
    auto user = matrix::UserId::parse(entry);
    if (!user.ok()) continue;
    std::optional<std::string> name, avatar;
    // Profiles are fetched one after another with 15 seconds each, so four that do not answer can
    // take a minute. A failed fetch still lists the contact, without name and avatar.
    if (auto profile = matrix::get_profile(ctx.with_timeout(std::chrono::seconds(15)), *client, *user); profile.ok()) {
      name = sync::clean_display_name(profile->displayname);
      avatar = profile->avatar_url;
    }
    out.push_back(rooms::user_dto(entry, name, avatar));
  }
  return out;
}

}  // namespace mvx::calls
