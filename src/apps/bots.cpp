/*
 * Answers which bots can be offered, whether one may join a room, and what a direct chat with a
 * bot looks like. The decisions are made by functions that work on settings or on a JSON array of
 * room state events and do no network work themselves. The command functions at the end obtain the
 * session and the state, then pass them to those functions. The card shown before adding a bot and
 * the adding itself use the same helpers, so both judge history visibility and rights alike.
 */
#include "apps/bots.h"

#include <algorithm>

#include "app/app_state.h"
#include "app/utf8.h"
#include "apps/room_apps.h"
#include "platform/matrix/client.h"
#include "platform/matrix/room_actions.h"
#include "platform/settings/settings.h"
#include "rooms/room_state.h"
#include "session/client_access.h"
#include "sync/people.h"
#include "sync/roomlist_common.h"

namespace mvx::apps {
namespace {

using OJson = nlohmann::ordered_json;

// Counted in characters, not bytes: 256 Cyrillic letters take 512 bytes.
constexpr size_t kTextLimit = 256;
// Limits the commands accepted, so skipped list items do not use up the allowance.
constexpr size_t kMaxCommands = 64;

// The pointer refers into `o` and must not outlive it. Null covers both a missing key and a value
// that is not an object, which lets callers chain lookups on unchecked JSON.
const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}
// No conversion takes place: a number or null under the key counts as absent.
std::optional<std::string> string_member(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
bool is_type(const Json& ev, std::string_view type) {
  auto t = string_member(ev, "type");
  return t && *t == type;
}
// An absent or non-string state_key counts as room-wide, just like the empty string; only a
// non-empty key ties the event to something narrower.
bool room_wide(const Json& ev) {
  const Json* k = member(ev, "state_key");
  return !k || !k->is_string() || k->get_ref<const std::string&>().empty();
}
// The first match in array order wins, and the result points into `snapshot`.
const Json* first_room_wide(const Json& snapshot, std::string_view type) {
  if (!snapshot.is_array()) return nullptr;
  for (const auto& ev : snapshot)
    if (is_type(ev, type) && room_wide(ev)) return &ev;
  return nullptr;
}
// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F would be where char is signed.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}
bool eq_ascii_nocase(std::string_view a, std::string_view b) { return a.size() == b.size() && lower_ascii(a) == lower_ascii(b); }

// The first `n` characters of valid UTF-8 text.
std::string first_chars(std::string_view text, size_t n) {
  // The cut falls on the start of character n+1, so no character is split. For "ботик" and n = 3,
  // the fourth start is at byte 6 and bytes 0 to 5, "бот", are returned. Text with n characters or
  // fewer comes back whole.
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (app::utf8::is_char_start(static_cast<unsigned char>(text[i]))) {
      if (chars == n) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}
// Blank text counts as absent. `t` is a view into `v`, so the copy made by first_chars is what may
// leave the function.
std::optional<std::string> trimmed_text(const Json& o, const char* key) {
  auto v = string_member(o, key);
  if (!v) return std::nullopt;
  auto t = app::utf8::trim(*v);
  if (t.empty()) return std::nullopt;
  return first_chars(t, kTextLimit);
}

// An m.room.member event of `user` (ASCII case ignored) that joined or is invited.
bool member_joined_or_invited(const Json& snapshot, std::string_view user) {
  if (!snapshot.is_array()) return false;
  for (const auto& ev : snapshot) {
    if (!is_type(ev, "m.room.member")) continue;
    auto key = string_member(ev, "state_key");
    const Json* content = member(ev, "content");
    auto ms = content ? string_member(*content, "membership") : std::nullopt;
    if (key && eq_ascii_nocase(*key, user) && ms && (*ms == "join" || *ms == "invite")) return true;
  }
  return false;
}

}  // namespace

// The ordered JSON type writes the keys in the order they are assigned here.
OJson to_json(const BotRegistryEntry& e) {
  OJson j;
  j["mxid"] = e.mxid;
  j["name"] = e.name;
  j["description"] = e.description;
  j["operator"] = e.operator_name;
  j["operatorScope"] = e.operator_scope;
  j["owner"] = e.owner;
  j["catalog"] = e.catalog;
  j["needsPin"] = e.needs_pin;
  return j;
}

// Reads leniently: items that are not objects are dropped, while missing or mistyped fields become
// empty strings or false and the entry is still kept.
std::vector<BotRegistryEntry> bot_registry_from_json(const Json& items) {
  std::vector<BotRegistryEntry> out;
  if (!items.is_array()) return out;
  for (const auto& o : items) {
    if (!o.is_object()) continue;
    BotRegistryEntry e;
    e.mxid = string_member(o, "mxid").value_or("");
    e.name = string_member(o, "name").value_or("");
    e.description = string_member(o, "description").value_or("");
    e.operator_name = string_member(o, "operator").value_or("");
    // An unknown or missing scope falls back to "external", so a typo in the settings cannot yield
    // a third value.
    e.operator_scope = string_member(o, "operatorScope").value_or("") == "vandrel" ? "vandrel" : "external";
    e.owner = string_member(o, "owner").value_or("");
    const Json* c = member(o, "catalog");
    // Just the JSON value true switches the flag on; 1 or "true" reads as false.
    e.catalog = c && c->is_boolean() && c->get<bool>();
    const Json* p = member(o, "needsPin");
    e.needs_pin = p && p->is_boolean() && p->get<bool>();
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<BotRegistryEntry> bot_registry_seed() { return bot_registry_from_json(settings::current().bot_registry); }

// A viewer on the settings list, compared without regard to ASCII case, has nothing hidden. For
// others, whatever sync::is_bot_account recognises is hidden.
bool is_hidden_bot_for(std::string_view viewer, std::string_view bot) {
  const std::string v = lower_ascii(viewer);
  for (const auto& allowed : settings::current().hidden_bot_viewers)
    if (lower_ascii(allowed) == v) return false;
  return sync::is_bot_account(bot);
}

// An absent event, a malformed one and an unknown value all become "shared", the Matrix default.
// add_bot_to_room compares the acknowledged value with this result, so the card must show this
// normalised form and not the raw one.
std::string normalized_history_visibility(const Json& snapshot) {
  const Json* ev = first_room_wide(snapshot, "m.room.history_visibility");
  const Json* content = ev ? member(*ev, "content") : nullptr;
  auto hv = content ? string_member(*content, "history_visibility") : std::nullopt;
  if (hv && (*hv == "joined" || *hv == "shared" || *hv == "world_readable" || *hv == "invited")) return *hv;
  return "shared";
}

// Stricter than the presence of an encryption event: the algorithm must be exactly Megolm, and
// anything else is reported as plaintext.
bool encryption_confirmed(const Json& snapshot) {
  const Json* ev = first_room_wide(snapshot, "m.room.encryption");
  const Json* content = ev ? member(*ev, "content") : nullptr;
  if (!content || !content->is_object()) return false;
  auto alg = string_member(*content, "algorithm");
  return alg && *alg == "m.megolm.v1.aes-sha2";
}

// Nullopt means the rights could not be determined, which callers keep apart from a refusal.
// Creators are checked first because their right does not depend on power levels being present.
std::optional<bool> can_add_bot_from_snapshot(const Json& snapshot, std::string_view user_id) {
  const auto creators = rooms::privileged_creators(snapshot);
  if (std::find(creators.begin(), creators.end(), user_id) != creators.end()) return true;
  auto pl = rooms::snapshot_power_levels(snapshot);
  if (!pl) return std::nullopt;
  const int64_t mine = pl->user_entry(user_id).value_or(pl->users_default());
  // Inviting a bot takes at least moderator level even where the room lets others invite. With
  // invite level 0 the need is 50, so a user at 0 is refused; with invite level 75 a user at 50 is
  // refused too.
  const int64_t need = std::max<int64_t>(pl->invite(), 50);
  return mine >= need;
}

OJson add_bot_context_of(const Json& snapshot, std::string_view user_id, std::string_view mxid) {
  const auto m = membership_from_snapshot(snapshot);
  OJson out;
  out["bridged"] = m.bridged;
  out["isDm"] = m.small;
  out["plaintext"] = !encryption_confirmed(snapshot);
  out["historyVisibility"] = normalized_history_visibility(snapshot);
  auto can = can_add_bot_from_snapshot(snapshot, user_id);
  // Null tells the card that the rights are unknown, as opposed to false for denied.
  out["canAdd"] = can ? OJson(*can) : OJson(nullptr);
  out["alreadyMember"] = member_joined_or_invited(snapshot, mxid);
  return out;
}

// One pass over the state gathers the facts in whatever order the events come; the bot's profile
// is judged afterwards, because its membership event may follow the profile event.
OJson bot_dm_state_of(const Json& state, std::string_view own_user_id, std::string_view bot_user_id) {
  bool encrypted = false, outsider = false;
  OJson bot_membership = nullptr;
  std::optional<Json> self;
  if (state.is_array()) {
    for (const auto& ev : state) {
      if (!ev.is_object()) continue;
      auto key = string_member(ev, "state_key");
      const Json* content = member(ev, "content");
      if (is_type(ev, "m.room.member")) {
        auto ms = content ? string_member(*content, "membership") : std::nullopt;
        if (key && *key == bot_user_id) {
          // Whatever membership the bot has is passed on, "leave" included; null means no member
          // event or one without a readable membership.
          bot_membership = ms ? OJson(*ms) : OJson(nullptr);
        } else if (key && *key == own_user_id) {
          // The user's own membership must not reach the next branch, which would count it as an
          // outsider.
          continue;
        } else if (ms && (*ms == "join" || *ms == "invite")) {
          outsider = true;
        }
      } else if (is_type(ev, "m.room.encryption") && room_wide(ev)) {
        // The event's presence is enough here; its algorithm is not looked at, unlike in
        // encryption_confirmed.
        encrypted = true;
      } else if (is_type(ev, "raveda.quorvel.bot") && key && *key == bot_user_id &&
                 string_member(ev, "sender") == std::optional<std::string>(bot_user_id) && content) {
        // Both the state key and the sender must be the bot, so a profile written by another
        // member is ignored. The content is copied, so it does not depend on `state` afterwards.
        self = *content;
      }
    }
  }
  OJson out;
  out["encrypted"] = encrypted;
  out["hasOutsider"] = outsider;
  out["botMembership"] = bot_membership;
  OJson commands = OJson::array();
  const Json* is_bot = self ? member(*self, "is_bot") : nullptr;
  // The profile counts while the bot is joined and declares is_bot as true. Otherwise description
  // is left out and commands stays an empty array, which is still written below.
  if (self && bot_membership == "join" && is_bot && is_bot->is_boolean() && is_bot->get<bool>()) {
    if (auto d = trimmed_text(*self, "description")) out["description"] = *d;
    const Json* list = member(*self, "commands");
    if (list && list->is_array()) {
      for (const auto& item : *list) {
        if (commands.size() >= kMaxCommands) break;
        auto cmd = string_member(item, "command");
        if (!cmd || cmd->empty()) continue;
        OJson c;
        // Shortened but not trimmed, unlike the texts below, whose keys are omitted when blank.
        c["command"] = first_chars(*cmd, kTextLimit);
        for (const char* k : {"label", "description", "args"})
          if (auto t = trimmed_text(item, k)) c[k] = *t;
        commands.push_back(std::move(c));
      }
    }
  }
  out["commands"] = std::move(commands);
  return out;
}

Result<OJson> bot_registry(app::AppState& state) {
  // The client itself is not needed; the call makes the command fail when there is no session.
  MVX_TRY(session::client_from(state));
  OJson out = OJson::array();
  for (const auto& e : bot_registry_seed())
    if (e.catalog) out.push_back(to_json(e));
  return out;
}

Result<OJson> add_bot_context(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view mxid) {
  auto client = MVX_TRY(session::client_from(state));
  auto user = client->user_id();
  if (!user) return make_error(std::string(rooms::kNoSession));
  auto snap = MVX_TRY(rooms::room_state_snapshot(ctx, state, room_id));
  return add_bot_context_of(snap, user->str(), mxid);
}

// The checks that need no room state, account and catalogue, come before the state is fetched. The
// chat, the acknowledgement and the rights are then judged on one snapshot, whatever the card
// showed earlier.
Status add_bot_to_room(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view mxid,
                       const std::optional<std::string>& acked_history) {
  auto client = MVX_TRY(session::client_from(state));
  auto user = client->user_id();
  if (!user || user->str() != settings::current().operator_account) return make_error("Добавление ботов пока недоступно.");
  const auto registry = bot_registry_seed();
  // The caller's id merely finds the entry. From here on the registry's spelling is used, also for
  // the invitation.
  auto entry = std::find_if(registry.begin(), registry.end(),
                            [&](const BotRegistryEntry& e) { return e.catalog && eq_ascii_nocase(e.mxid, mxid); });
  if (entry == registry.end() || is_hidden_bot_for(user->str(), entry->mxid))
    return make_error("Этот бот недоступен для добавления.");
  auto snap = rooms::room_state_snapshot(ctx, state, room_id);
  if (!snap.ok()) return make_error("Не удалось проверить чат. Попробуйте ещё раз.");
  const auto m = membership_from_snapshot(*snap);
  if (m.bridged) return make_error("В мостовые чаты (Telegram/WhatsApp/Signal/почта) ботов добавлять нельзя.");
  if (m.small) return make_error("Ботов можно добавлять только в группы, не в личные чаты.");
  if (!acked_history) return make_error("Добавление без подтверждения карточки не выполняется.");
  // The user agreed to a particular visibility. If the card said "joined" and the room is now
  // "shared", the bot could see more than was agreed, so a new confirmation is needed.
  if (*acked_history != normalized_history_visibility(*snap))
    return make_error("Настройки истории чата изменились — откройте карточку заново и подтвердите.");
  auto can = can_add_bot_from_snapshot(*snap, user->str());
  if (!can) return make_error("Не удалось проверить права. Попробуйте ещё раз.");
  if (!*can) return make_error("Недостаточно прав: добавлять ботов может модератор чата.");
  auto known = MVX_TRY(sync::known_room(ctx, state, room_id));
  auto bot = MVX_TRY(matrix::UserId::parse(entry->mxid));
  // A bot already joined or invited is a success without a second invitation, but only after the
  // checks above have passed.
  if (member_joined_or_invited(*snap, bot.str())) return ok_status();
  auto invited = matrix::invite_user(ctx, *known.client, known.id, bot);
  if (!invited.ok()) return make_error(invited.error().message);
  return ok_status();
}

// Asks the server for the room's full current state instead of using the snapshot helper of the
// functions above, then leaves the evaluation to bot_dm_state_of. A failed request is passed on
// with its message alone.
Result<OJson> bot_dm_state(const Context& ctx, app::AppState& state, std::string_view room_id,
                           std::string_view bot_user_id) {
  auto client = MVX_TRY(session::client_from(state));
  auto user = client->user_id();
  if (!user) return make_error("личность сессии неизвестна");
  auto room = MVX_TRY(matrix::RoomId::parse(room_id));
  auto events = client->request(ctx, "GET", {"_matrix", "client", "v3", "rooms", room.str(), "state"});
  if (!events.ok()) return make_error(events.error().message);
  return bot_dm_state_of(*events, user->str(), bot_user_id);
}

}  // namespace mvx::apps
