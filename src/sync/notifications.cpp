/*
 * Turns events of the room store into notices for the UI: typing, redaction and reaction handlers
 * build a JSON payload and emit it through the app handle, while messages go to a replaceable
 * hook. Reactions take the longest path, since a local filter comes first and spawned work then
 * asks the homeserver about the target before anything is emitted. The hook is shared state behind
 * a mutex; the payload builders work from their arguments alone.
 */
#include "sync/notifications.h"

#include <memory>
#include <mutex>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "platform/matrix/client.h"
#include "platform/matrix/ids.h"
#include "platform/matrix/json_util.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/room_store.h"
#include "sync/engine.h"
#include "sync/people.h"
#include "sync/previews.h"

namespace mvx::sync {

namespace ms = matrix::sync;
using OJson = nlohmann::ordered_json;

namespace {

std::string text_member(const nlohmann::json& obj, std::string_view key) {
  return matrix::string_member(obj, key).value_or("");
}

std::mutex& hooks_mu() {
  static auto* m = new std::mutex();
  return *m;
}
MessageNotifyHandler& message_hook() {
  // Allocated once and never freed, so it outlives static destruction. Access it only while
  // holding hooks_mu.
  static auto* h = new MessageNotifyHandler();
  return *h;
}

// How long the check of a reaction's target may take.
constexpr std::chrono::seconds kTargetCheckDeadline{15};

}  // namespace

// A missing member and an absent or empty display name all fall back to the local part of the user
// id.
std::string member_name(const ms::RoomInfo& room, std::string_view user_id) {
  if (auto m = room.member(user_id); m && m->display_name && !m->display_name->empty()) return *m->display_name;
  return localpart(user_id);
}

std::optional<ReactionCandidate> reaction_candidate(const nlohmann::json& event, const std::optional<std::string>& own,
                                                    uint64_t now_ms) {
  if (!event.is_object()) return std::nullopt;
  if (matrix::string_member(event, "type") != kReactionEventType) return std::nullopt;
  const nlohmann::json* content = matrix::object_member(event, "content");
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (!content) content = &kEmpty;
  std::string sender = text_member(event, "sender");
  std::string target_sender = text_member(*content, "target_sender");
  // Keeps only reactions by someone else to a message said to be the user's own. It also
  // guarantees that `own` is set whenever a candidate is returned.
  if (!own || *own != target_sender || *own == sender) return std::nullopt;
  int64_t now = static_cast<int64_t>(now_ms);
  // Without a usable timestamp the age stays at the full `now`, as if the event dated from the
  // epoch.
  int64_t age = now;
  // A sender's clock may run ahead, so the age is clamped at zero: now 1000 and timestamp 1500
  // give 0, not -500.
  if (auto ts = matrix::int_member(event, "origin_server_ts"); ts && *ts >= 0) age = std::max<int64_t>(now - *ts, 0);
  if (age > kReactionMaxAgeMs) return std::nullopt;
  return ReactionCandidate{std::move(sender), text_member(*content, "key"), text_member(*content, "target_event_id")};
}

OJson reaction_payload(const ms::RoomInfo& room, const ReactionCandidate& reaction) {
  // Text that is not a valid user id is not looked up among the members.
  std::string reactor = matrix::UserId::parse(reaction.sender).ok() ? member_name(room, reaction.sender)
                                                                     : localpart(reaction.sender);
  OJson out = OJson::object();
  out["roomId"] = room.room_id;
  out["reactor"] = std::move(reactor);
  out["key"] = reaction.key;
  out["targetEventId"] = reaction.target_event_id;
  return out;
}

OJson typing_payload(const ms::RoomInfo& room, const std::vector<std::string>& user_ids,
                     const std::optional<std::string>& own) {
  OJson names = OJson::array();
  for (const auto& id : user_ids) {
    // The user's own typing is left out. If nobody else is typing, the payload still goes out with
    // an empty `names` array.
    if (own && id == *own) continue;
    names.push_back(member_name(room, id));
  }
  OJson out = OJson::object();
  out["room_id"] = room.room_id;
  out["names"] = std::move(names);
  return out;
}

std::optional<OJson> redaction_payload(std::string_view room_id, const matrix::Event& redaction) {
  if (redaction.is_redacted()) return std::nullopt;
  // Depending on the room version, the redacted event's id is in the content or at the top level;
  // the content is tried first, and neither gives an empty string.
  std::string redacts = matrix::string_member(redaction.content(), "redacts")
                            .value_or(matrix::string_member(redaction.json(), "redacts").value_or(""));
  OJson out = OJson::object();
  out["roomId"] = std::string(room_id);
  out["redacts"] = std::move(redacts);
  return out;
}

ms::HandlerId register_reaction_handler(app::AppHandle& app, ms::RoomStore& rooms, std::optional<std::string> own) {
  // Held weakly so that neither the handler nor a waiting check keeps the client alive.
  std::weak_ptr<matrix::Client> weak_client = rooms.client();
  return rooms.handlers().add_timeline_handler(
      [app = &app, own = std::move(own), weak_client](const ms::Room& room, const matrix::TimelineEvent& te) {
        const auto& ev = te.effective();
        if (ev.type() != kReactionEventType) return;
        auto candidate = reaction_candidate(ev.json(), own, now_ms());
        if (!candidate) return;
        auto target = matrix::EventId::parse(candidate->target_event_id);
        auto room_id = matrix::RoomId::parse(room.id());
        if (!target || !room_id) return;
        // The reactor names the target's author itself; only the homeserver's copy of the
        // target is believed.
        auto snapshot = room.snapshot();
        (void)spawn_sync_work(app->state(), [app, own, weak_client, snapshot, reaction = std::move(*candidate),
                                             target = std::move(*target), room_id = std::move(*room_id)](
                                                const Context& ctx) {
          auto client = weak_client.lock();
          if (!client) return;
          auto real = matrix::get_event(ctx.with_timeout(kTargetCheckDeadline), *client, room_id, target);
          // A failed or timed-out fetch drops the notice. Dereferencing `own` is valid because
          // reaction_candidate returns nothing without it.
          if (!real || real->event.sender() != *own) return;
          app->emit("reaction-notify", reaction_payload(*snapshot, reaction));
        });
      });
}

ms::HandlerId register_typing_handler(app::AppHandle& app, ms::RoomStore& rooms, std::optional<std::string> own) {
  return rooms.handlers().add_typing_handler(
      [app = &app, own = std::move(own)](const ms::Room& room, const std::vector<std::string>& user_ids) {
        app->emit("typing", typing_payload(room.info(), user_ids, own));
      });
}

ms::HandlerId register_redaction_handler(app::AppHandle& app, ms::RoomStore& rooms) {
  return rooms.handlers().add_redaction_handler([app = &app](const ms::Room& room, const matrix::Event& ev) {
    // Done before the payload is built, so the preview is forgotten even when the redaction yields
    // no payload.
    forget_barren_preview(room.id());
    if (auto payload = redaction_payload(room.id(), ev)) app->emit("room-redaction", *payload);
  });
}

// Takes effect from the next message, whether set before or after registration; an empty handler
// turns the notices off.
void set_message_notify_handler(MessageNotifyHandler handler) {
  std::lock_guard g(hooks_mu());
  message_hook() = std::move(handler);
}

ms::HandlerId register_message_notify_handler(app::AppHandle& app, ms::RoomStore& rooms,
                                              std::optional<std::string> own) {
  return rooms.handlers().add_message_handler(
      [app = &app, own = std::move(own)](const ms::Room& room, const matrix::TimelineEvent& te) {
        MessageNotifyHandler hook;
        {
          std::lock_guard g(hooks_mu());
          // Copied under the lock and called outside it, so a slow hook does not block others and
          // a hook may itself call set_message_notify_handler without deadlock.
          hook = message_hook();
        }
        if (hook) hook(*app, own, room, te);
      });
}

void clear_preview_memos() { preview_memos_reset(); }

void forget_barren_preview(std::string_view room_id) { preview_barren_forget(room_id); }

}  // namespace mvx::sync
