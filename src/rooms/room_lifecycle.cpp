#include "rooms/room_lifecycle.h"

#include <iostream>

#include <fmt/format.h>

#include "app/app_state.h"
#include "platform/matrix/json_util.h"
#include "platform/runtime/task.h"
#include "platform/settings/settings.h"
#include "rooms/admin.h"
#include "rooms/rooms_common.h"
#include "session/client_access.h"
#include "sync/people.h"

namespace mvx::rooms {

namespace {

constexpr auto kIndexPruneWait = std::chrono::seconds(30);
// A prune that could not take the index is tried again in the background this many times.
constexpr int kIndexPruneRetries = 10;

bool contains_any(const std::string& text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases)
    if (text.find(p) != std::string::npos) return true;
  return false;
}

// The homeserver's refusal of a tombstone whose successor is the room itself (Synapse's 400
// "Tombstone cannot reference the room it was sent in").
bool tombstone_self_reference_refused(const Error& e) {
  return e.http_status == 400 && sync::lower_text(e.message).find("cannot reference the room it was sent in") !=
                                     std::string::npos;
}

// One pass over the index, its lock taken within 30 s (and `ctx`).
Status prune_room_index_once(const Context& ctx, app::AppState& state, const std::string& room_id) {
  auto guard = MVX_TRY(state.room_index.lock(ctx.with_timeout(kIndexPruneWait)));
  std::erase_if(*guard, [&](const auto& entry) { return entry.second == room_id; });
  return ok_status();
}

// The state send of a whole-room setting (tombstone, join rule): only while the user is
// joined to the room as the client knows it; a room left, or only invited to, is refused
// without a request.
Status send_room_setting(const Context& ctx, const RoomAt& at, std::string_view type, const nlohmann::json& content) {
  if (at.room.membership() != matrix::sync::Membership::Joined)
    return make_error(fmt::format("the room is not joined (membership: {})",
                                  matrix::sync::membership_text(at.room.membership())));
  return send_state(ctx, *at.client, at.id, type, "", content);
}

}  // namespace

bool leave_error_means_not_member(const Error& e) {
  if (e.kind != ErrorKind::Http) return false;
  if (e.errcode == "M_NOT_FOUND") return true;
  if (e.errcode != "M_FORBIDDEN") return false;
  const std::string lower = sync::lower_text(e.message);
  return contains_any(lower, {"not in room", "not a member", "not currently in", "never joined"});
}

void prune_room_index(const Context& ctx, app::AppState& state, std::string_view room_id) {
  std::string id(room_id);
  auto pruned = prune_room_index_once(ctx, state, id);
  if (pruned.ok()) return;
  // A left room must not stay in the index, where create_dm would find it again: the prune
  // goes on in the background until it takes the index.
  std::cerr << "[rooms] direct-chat index not pruned: " << pruned.error().message << " — retrying in the background\n";
  app::AppState* st = &state;
  (void)rt::spawn([st, id = std::move(id)](const Context& c) {
    for (int attempt = 0; attempt < kIndexPruneRetries && !c.done(); ++attempt)
      if (prune_room_index_once(c, *st, id).ok()) return;
    std::cerr << "[rooms] direct-chat index not pruned after " << kIndexPruneRetries << " retries\n";
  });
}

Status leave_room(const Context& ctx, app::AppState& state, std::string_view room_id,
                  const std::optional<std::string>& session) {
  // The room and the session first: a stale session is told as such, not as the gate's answer.
  auto at = MVX_TRY(room_at(ctx, state, room_id, session));
  auto gate = leave_gate_inner(ctx, state, room_id);
  if (gate.ok()) {
    if (gate->needs_transfer && !gate->soft) return make_error(std::string(kLastAdminLeave));
  } else {
    const Error& e = gate.error();
    // The state cannot be read because the user is no longer in the room: nothing to guard.
    const bool not_member = e.http_status == 403 || e.http_status == 404;
    if (!not_member && e.message != session::kNotSignedIn) return make_error(std::string(kGateUndecided));
  }
  auto left = matrix::leave_room(ctx, *at.client, at.id);
  if (!left.ok() && !leave_error_means_not_member(left.error())) return std::move(left).error();
  prune_room_index(ctx, state, room_id);
  return ok_status();
}

Status disband_group(const Context& ctx, app::AppState& state, std::string_view room_id,
                     const std::optional<std::string>& session) {
  auto at = MVX_TRY(room_at(ctx, state, room_id, session));
  nlohmann::json tombstone = {{"body", "Группа распущена"}, {"replacement_room", at.id.str()}};
  auto sent = send_room_setting(ctx, at, "m.room.tombstone", tombstone);
  if (!sent.ok() && tombstone_self_reference_refused(sent.error())) {
    // Synapse refuses a tombstone that names its own room (and one without the key), and it
    // checks that before the sender's right. The closing tombstone then names no successor:
    // the empty text, which no client can follow anywhere. Any other refusal stands.
    tombstone["replacement_room"] = "";
    sent = send_room_setting(ctx, at, "m.room.tombstone", tombstone);
  }
  if (!sent.ok()) return sent;
  MVX_TRY(matrix::leave_room(ctx, *at.client, at.id));
  prune_room_index(ctx, state, room_id);
  return ok_status();
}

Status set_room_join_rule(const Context& ctx, app::AppState& state, std::string_view room_id, std::string_view rule,
                          const std::optional<std::string>& session) {
  auto at = MVX_TRY(room_at(ctx, state, room_id, session));
  if (rule != "public" && rule != "invite" && rule != "knock") return make_error("недопустимое правило входа");
  return send_room_setting(ctx, at, "m.room.join_rules", nlohmann::json{{"join_rule", rule}});
}

std::string invite_link_for(std::string_view permalink_base, std::string_view room_id) {
  std::string link = std::string(permalink_base) + "/#/" + std::string(room_id);
  if (auto colon = room_id.find(':'); colon != std::string_view::npos) {
    link += "?via=";
    link += room_id.substr(colon + 1);
  }
  return link;
}

Result<std::string> create_room_invite_link(const Context& ctx, app::AppState& state, std::string_view room_id,
                                            const std::optional<std::string>& session) {
  auto at = MVX_TRY(room_at(ctx, state, room_id, session));
  // The link is for anyone who has it: the room becomes public, whatever its rule was.
  MVX_TRY(send_room_setting(ctx, at, "m.room.join_rules", nlohmann::json{{"join_rule", "public"}}));
  return invite_link_for(settings::current().permalink_base, at.id.str());
}

}  // namespace mvx::rooms
