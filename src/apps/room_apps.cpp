/*
 * Reads which apps a Matrix room has from its state events, and installs or removes them by
 * sending such events. Viewing and installing start from one snapshot of the room's state: the
 * membership reading decides whether the room qualifies, the app reading lists what is installed,
 * and the registry supplies the current details. The hint takes another path and asks the
 * homeserver for each registry app's state directly, in parallel. Reading a snapshot tolerates odd
 * events, while the network operations return errors.
 */
#include "apps/room_apps.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <set>

#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "platform/matrix/room_actions.h"
#include "platform/runtime/task.h"
#include "platform/settings/settings.h"
#include "rooms/direct_http.h"
#include "rooms/room_state.h"
#include "session/client_access.h"
#include "sync/people.h"
#include "sync/roomlist_common.h"

namespace mvx::apps {
namespace {

// Null stands for both a non-object and a missing key, so lookups need no type check first. The
// pointer refers into `o`.
const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

bool is_type(const Json& ev, std::string_view type) {
  const Json* t = member(ev, "type");
  return t && t->is_string() && t->get_ref<const std::string&>() == type;
}

bool operator_is(const std::optional<matrix::UserId>& user) {
  return user && user->str() == settings::current().operator_account;
}

// Accepts an unsigned or a non-negative signed integer; a negative number, a fraction such as 1.5,
// a string or a missing key gives 0, so an odd event cannot wrap to a huge time.
uint64_t installed_ts_of(const Json& content) {
  const Json* ts = member(content, "installedTs");
  if (!ts) return 0;
  if (ts->is_number_unsigned()) return ts->get<uint64_t>();
  if (ts->is_number_integer() && ts->get<int64_t>() >= 0) return static_cast<uint64_t>(ts->get<int64_t>());
  return 0;
}

std::string string_or(const Json& content, const char* key, std::string fallback) {
  const Json* v = member(content, key);
  return v && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

}  // namespace

// The presence of "url" marks an installation, whatever its value; the empty object that removal
// writes therefore reads as not installed. A string "id" that differs from `app_id` disqualifies
// the content, while a missing or non-string one is accepted.
bool app_content_installed(const Json& content, std::string_view app_id) {
  if (!content.is_object() || !content.contains("url")) return false;
  const Json* id = member(content, "id");
  return !id || !id->is_string() || id->get_ref<const std::string&>() == app_id;
}

bool joined_in_snapshot(const Json& snapshot, std::string_view user_id) {
  if (!snapshot.is_array()) return false;
  for (const auto& ev : snapshot) {
    if (!is_type(ev, "m.room.member")) continue;
    const Json* key = member(ev, "state_key");
    if (!key || !key->is_string() || key->get_ref<const std::string&>() != user_id) continue;
    const Json* content = member(ev, "content");
    const Json* ms = content ? member(*content, "membership") : nullptr;
    return ms && ms->is_string() && ms->get_ref<const std::string&>() == "join";
  }
  return false;
}

std::vector<std::pair<std::string, Json>> app_states_from_snapshot(const Json& snapshot) {
  std::vector<std::pair<std::string, Json>> out;
  if (!snapshot.is_array()) return out;
  for (const auto& ev : snapshot) {
    if (!is_type(ev, kAppStateType)) continue;
    const Json* key = member(ev, "state_key");
    const Json* content = member(ev, "content");
    if (!key || !key->is_string() || key->get_ref<const std::string&>().empty() || !content) continue;
    const auto& id = key->get_ref<const std::string&>();
    if (app_content_installed(*content, id)) out.emplace_back(id, *content);
  }
  return out;
}

RoomMembership membership_from_snapshot(const Json& snapshot) {
  RoomMembership m;
  if (!snapshot.is_array()) {
    // Without a readable snapshot the room counts as small, which keeps installing and managing
    // closed.
    m.small = true;
    return m;
  }
  std::vector<std::string> joined;
  bool bridge_event = false;
  for (const auto& ev : snapshot) {
    if (is_type(ev, "m.bridge") || is_type(ev, "uk.half-shot.bridge")) bridge_event = true;
    if (!is_type(ev, "m.room.member")) continue;
    const Json* key = member(ev, "state_key");
    const Json* content = member(ev, "content");
    const Json* ms = content ? member(*content, "membership") : nullptr;
    if (key && key->is_string() && ms && ms->is_string() && ms->get_ref<const std::string&>() == "join")
      joined.push_back(key->get<std::string>());
  }
  m.bridged = std::any_of(joined.begin(), joined.end(), [](const std::string& id) { return sync::is_bridge_ghost(id); }) ||
              bridge_event;
  // Joined non-human members do not count: two people and one such member give 2, so the room is
  // small; three people give 3 and it is not.
  const auto humans = std::count_if(joined.begin(), joined.end(),
                                    [](const std::string& id) { return !sync::is_non_human_member(id); });
  m.small = humans < 3;
  return m;
}

// Privileged creators pass before any level is read. Otherwise the user's own entry, or the users'
// default, must reach the level for kAppStateType, or the state default: 50 against 50 allows, 0
// against 50 does not. Without readable levels, a create event gives false and its absence gives
// no answer.
std::optional<bool> can_install_apps_from_snapshot(const Json& snapshot, std::string_view user_id) {
  if (!snapshot.is_array() || snapshot.empty()) return std::nullopt;
  const bool create_seen = rooms::canonical_state(snapshot, "m.room.create") != nullptr;
  const auto creators = rooms::privileged_creators(snapshot);
  if (std::find(creators.begin(), creators.end(), user_id) != creators.end()) return true;
  auto pl = rooms::snapshot_power_levels(snapshot);
  if (pl) {
    const int64_t mine = pl->user_entry(user_id).value_or(pl->users_default());
    const int64_t need = pl->event(kAppStateType).value_or(pl->state_default());
    return mine >= need;
  }
  if (create_seen) return false;
  return std::nullopt;
}

OJson room_app_json(const AppRegistryEntry& e, uint64_t installed_ts) {
  OJson j;
  j["id"] = e.id;
  j["name"] = e.name;
  j["icon"] = e.icon;
  j["url"] = e.url;
  j["description"] = e.description;
  j["auth"] = e.auth;
  j["installedTs"] = installed_ts;
  return j;
}

OJson room_apps_view_of(const Json& snapshot, std::string_view user_id, const std::vector<AppRegistryEntry>& registry) {
  OJson view;
  const auto m = membership_from_snapshot(snapshot);
  // App events already present in a bridged or small room are hidden as well, so the view agrees
  // with what installing would refuse.
  if (m.bridged || m.small) {
    view["apps"] = OJson::array();
    view["canManage"] = false;
    return view;
  }
  std::vector<OJson> apps;
  for (const auto& [id, content] : app_states_from_snapshot(snapshot)) {
    const uint64_t ts = installed_ts_of(content);
    // A registry entry supplies the current name, icon and URL, and the event content then
    // contributes only its time. An app the registry does not know shows the event's name and
    // icon, with its id as the fallback name, and empty url, description and auth.
    if (const AppRegistryEntry* e = find_app(registry, id)) {
      apps.push_back(room_app_json(*e, ts));
    } else {
      AppRegistryEntry unknown;
      unknown.id = id;
      unknown.name = string_or(content, "name", id);
      unknown.icon = string_or(content, "icon", "");
      apps.push_back(room_app_json(unknown, ts));
    }
  }
  // Names compare byte by byte and equal names keep snapshot order. The reference access needs
  // "name" to exist as a string, which room_app_json guarantees for both branches.
  std::stable_sort(apps.begin(), apps.end(), [](const OJson& a, const OJson& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  view["apps"] = OJson(apps);
  auto can = can_install_apps_from_snapshot(snapshot, user_id);
  view["canManage"] = can ? OJson(*can) : OJson(nullptr);
  return view;
}

Json install_content(const AppRegistryEntry& e, uint64_t now_ms) {
  Json c = Json::object();  // std::map keys: alphabetical when written
  c["auth"] = e.auth;
  c["description"] = e.description;
  c["icon"] = e.icon;
  c["id"] = e.id;
  c["installedTs"] = now_ms;
  c["name"] = e.name;
  c["url"] = e.url;
  return c;
}

uint64_t unix_now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The checks run in order: operator account, registry, room kind, app limit. Nothing is sent until
// all pass. The state key is the registry id, so installing again overwrites the same event with a
// new time.
Status install_app_in_room(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view app_id) {
  static constexpr const char* kNotAllowed = "Установка приложений пока недоступна.";
  auto client = MVX_TRY(session::client_from(state));
  if (!operator_is(client->user_id())) return make_error(kNotAllowed);
  const auto registry = merge_app_registry({});
  const AppRegistryEntry* entry = find_app(registry, app_id);
  if (!entry) return make_error("Это приложение недоступно для установки.");
  auto snap = rooms::room_state_snapshot(ctx, state, room_id);
  if (!snap.ok()) return make_error("Не удалось проверить чат. Попробуйте ещё раз.");
  const auto m = membership_from_snapshot(*snap);
  if (m.bridged) return make_error("Нельзя установить приложение в мостовой чат (Telegram/WhatsApp/почта).");
  if (m.small) return make_error("Приложения можно устанавливать только в группы, не в личные чаты.");
  std::set<std::string> installed;
  for (const auto& [id, content] : app_states_from_snapshot(*snap)) installed.insert(id);
  // An app already in the room passes even at the limit, because it adds no entry: with 5
  // installed, one of those 5 can be installed again but a sixth is refused.
  if (!installed.count(std::string(app_id)) && installed.size() >= kMaxRoomApps)
    return make_error(fmt::format("В чат можно добавить не больше {} приложений.", kMaxRoomApps));
  // The user may have changed while the state was read.
  client = MVX_TRY(session::client_from(state));
  if (!operator_is(client->user_id())) return make_error(kNotAllowed);
  auto known = MVX_TRY(sync::known_room(ctx, state, room_id));
  const Json content = install_content(*entry, unix_now_ms());
  auto sent = matrix::send_state_event(ctx, *known.client, known.id, kAppStateType, entry->id, content);
  if (!sent.ok()) return make_error(sent.error().message);
  return ok_status();
}

// No registry lookup happens here, so an app that has left the registry can still be removed. The
// empty object replaces the content under the same state key, and app_content_installed then reads
// it as absent.
Status remove_app_from_room(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view app_id) {
  auto known = MVX_TRY(sync::known_room(ctx, state, room_id));
  auto sent = matrix::send_state_event(ctx, *known.client, known.id, kAppStateType, app_id, Json::object());
  if (!sent.ok()) return make_error(sent.error().message);
  return ok_status();
}

Result<OJson> room_apps_view(const Context& ctx, app::AppState& state, std::string_view room_id) {
  auto client = MVX_TRY(session::client_from(state));
  auto user = client->user_id();
  if (!user) return make_error(std::string(rooms::kNoSession));
  auto snap = MVX_TRY(rooms::room_state_snapshot(ctx, state, room_id));
  return room_apps_view_of(snap, user->str(), merge_app_registry({}));
}

namespace {

// Installed (true), not installed (false), or a failure.
Result<bool> fetch_room_app_state(const Context& ctx, const std::string& token, std::string_view room_id,
                                  const AppRegistryEntry& entry) {
  const std::string url = MVX_TRY(rooms::direct_url({"rooms", room_id, "state", kAppStateType, entry.id}));
  auto resp = MVX_TRY(rooms::direct_send(ctx, rooms::membership_http(), rooms::direct_request("GET", url, token)));
  // The room has no such state event. After a removal the answer is a success with an empty object
  // instead, which the last check turns into false.
  if (resp.status == 404) return false;
  if (!rooms::direct_ok(resp)) return make_error(fmt::format("HTTP {}", resp.status));
  auto body = MVX_TRY(resp.json());
  return app_content_installed(body, entry.id);
}

}  // namespace

Result<OJson> room_app_hint(const Context& ctx, app::AppState& state, std::string_view room_id) {
  auto client = MVX_TRY(session::client_from(state));
  auto token = client->access_token();
  if (!token) return make_error(std::string(rooms::kNoToken));
  const auto registry = merge_app_registry({});
  std::vector<rt::Task<Result<bool>>> tasks;
  tasks.reserve(registry.size());
  const std::string room(room_id);
  for (const auto& e : registry)
    tasks.push_back(rt::spawn([&, token = *token](const Context& c) { return fetch_room_app_state(c, token, room, e); }, ctx));
  std::vector<Result<bool>> results;
  // Every request is bounded; wait for all whatever the caller's context says (they refer to
  // this frame).
  for (auto& t : tasks) results.push_back(t.join(Context::background()));
  const AppRegistryEntry* best = nullptr;
  // results[i] belongs to registry[i], as both lists were filled in the same order. One failed
  // request fails the whole hint, even when another app was found. The smallest name wins byte by
  // byte, and on a tie the earlier entry.
  for (size_t i = 0; i < registry.size(); ++i) {
    if (!results[i].ok()) return make_error("не удалось проверить приложения чата");
    if (*results[i] && (!best || registry[i].name < best->name)) best = &registry[i];
  }
  if (!best) return OJson(nullptr);
  // The request tells only whether the app is installed, so the time is given as 0.
  return room_app_json(*best, 0);
}

}  // namespace mvx::apps
