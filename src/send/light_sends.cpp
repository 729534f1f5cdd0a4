/*
 * Reactions, typing notices, portal cards and button callbacks each go out by a path of their own.
 * Reactions, typing and callbacks first resolve the room with sync::known_room, run their checks
 * and then make one request. Typing alone keeps state between calls, in a memo attached to the
 * client's sync object. Portal cards go through run_send, which calls back for the content and for
 * the sending. Callbacks bypass the Matrix client's event sending and go out as a plain PUT, so
 * the encryption check has to come before the request is built.
 */
#include "send/light_sends.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "app/app_handle.h"
#include "platform/matrix/receipts_actions.h"
#include "platform/matrix/room_actions.h"
#include "rooms/direct_http.h"
#include "send/txn.h"
#include "sync/channelsign.h"
#include "sync/client_sync.h"
#include "sync/roomlist_common.h"
#include "timeline/timeline_common.h"

namespace mvx::send {

namespace {

// When the last "on" notice went out, per room, for the life of the client.
struct TypingMemo {
  // Guards last_on. It is held only around map access, not during the typing request.
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> last_on;
};

}  // namespace

Result<void> send_reaction(const Context& ctx, const app::AppHandle& app, const std::string& room_id,
                           const std::string& event_id, const std::string& key) {
  // The event id check and encryption_ready come before the DLP note, so a reaction refused by
  // either leaves no note. The note carries only the kind and the key's byte count.
  auto k = MVX_TRY(sync::known_room(ctx, app.state(), room_id));
  auto ev = MVX_TRY(matrix::EventId::parse(event_id));
  MVX_TRY(encryption_ready(ctx, *k.room, *k.client, k.id));
  dlp_note_send(app, room_id, {"reaction", key.size()});
  OJson content = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", ev.str()}, {"key", key}}}};
  // Each call draws a fresh transaction id, so calling again after a failure is a new send to the
  // server.
  MVX_TRY(matrix::send_message_event(ctx.with_timeout(kSendTimeout), *k.client, k.id, "m.reaction", random_txn(),
                                     matrix::Json(content)));
  return ok_status();
}

Result<void> send_typing(const Context& ctx, const app::AppHandle& app, const std::string& room_id, bool typing) {
  auto k = MVX_TRY(sync::known_room(ctx, app.state(), room_id));
  if (k.room->membership() != matrix::sync::Membership::Joined) return make_error("вы не участник этой комнаты");
  auto cs = MVX_TRY(sync::client_sync_for(ctx, k.client));
  auto memo = cs->attachment<TypingMemo>();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard g(memo->mu);
    auto it = memo->last_on.find(room_id);
    const bool recent_on = it != memo->last_on.end();
    // With an "on" sent at 0 s, another at 2 s or at exactly 3 s is dropped and one at 3.5 s goes
    // out. Dropped notices answer success.
    if (typing && recent_on && now - it->second <= kTypingRepeat) return ok_status();
    // An "off" at 3.9 s is sent. At 5 s the notice has already run out by its own 4 s time-out, so
    // nothing is sent.
    if (!typing && (!recent_on || now - it->second > kTypingTimeout)) return ok_status();
  }
  // A failed request returns here and leaves the memo as it was, so the next call is judged by the
  // last notice that did go out.
  MVX_TRY(matrix::set_typing(ctx.with_timeout(kSendTimeout), *k.client, k.id, typing, kTypingTimeout));
  std::lock_guard g(memo->mu);
  if (typing) memo->last_on[room_id] = now;
  else memo->last_on.erase(room_id);
  return ok_status();
}

Result<std::string> survey_card_txn(const std::optional<std::string>& txn) {
  // An empty id counts as none given, so only a non-empty one can be refused.
  if (!txn || txn->empty()) return random_txn();
  bool ok = txn->size() <= 64;
  for (char c : *txn)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-');
  if (!ok) return make_error(fmt::format("send_survey_card: негодный ключ транзакции ({} байт)", txn->size()));
  return *txn;
}

OJson portal_card_content(CardKind kind, const std::string& body, uint64_t portal_id) {
  const char* key = kind == CardKind::Survey ? "raveda.quorvel.portal.survey" : "raveda.quorvel.portal.event";
  return {{"msgtype", "m.text"}, {"body", body}, {key, {{"id", portal_id}}}};
}

Result<std::string> send_portal_card(const Context& ctx, const app::AppHandle& app, const CardArgs& a) {
  // Zero is refused for event cards only; a survey card with id 0 goes on.
  if (a.kind == CardKind::Event && a.portal_id == 0) return make_error(std::string(kBadEventCardId));
  auto txn = MVX_TRY(survey_card_txn(a.txn));
  const std::string_view kind = a.kind == CardKind::Survey ? "survey-card" : "event-card";
  SendResult r = run_send(
      ctx, app, begin_send(std::move(txn)), {a.room_id, a.session, kind, {"text", a.body.size()}},
      [&](const SendTarget&) -> std::variant<OJson, SendFail> {
        // The signed mark is added to the finished content. If marking fails, the send ends as a
        // local failure and the card does not go out unmarked.
        OJson c = portal_card_content(a.kind, a.body, a.portal_id);
        if (!a.signed_send) return c;
        auto marked = sync::channelsign::with_signed_mark(std::move(c));
        if (!marked) return app::local_fail(marked.error().message);
        return std::move(*marked);
      },
      [&](const SendTarget& t, OJson c, const std::string& id) { return send_event(ctx, t, "m.room.message", id, c); });
  if (!r.fail) return std::move(*r.event_id);
  // The prefix lets the caller tell a send that may have reached the room from one that failed.
  if (r.fail->fail_class == app::FailClass::Unknown) return make_error(std::string(kUnknownOutcomePrefix) + r.fail->text);
  return make_error(r.fail->text);
}

OJson callback_content(const std::string& data, const std::string& event_id) {
  return {{"data", data}, {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", event_id}}}};
}

Result<void> send_button_callback(const Context& ctx, const app::AppHandle& app, const std::string& room_id,
                                  const std::string& event_id, const std::string& data) {
  auto k = MVX_TRY(sync::known_room(ctx, app.state(), room_id));
  // The body below is written in clear, so this refusal must stay ahead of the token lookup and
  // the request.
  if (timeline::buttons_disabled_for(ctx, *k.client, *k.room)) return make_error(std::string(kCallbackEncrypted));
  auto token = k.client->access_token();
  if (!token) return make_error("нет токена");
  const std::string url = MVX_TRY(rooms::direct_url({"rooms", k.id.str(), "send", kCallbackEventType, next_txn()}));
  http::Request req = rooms::direct_request("PUT", url, *token, callback_content(data, event_id).dump());
  req.timeout = std::chrono::seconds(15);
  auto resp = MVX_TRY(rooms::direct_send(ctx, rooms::one_shot_http(), std::move(req)));
  if (!rooms::direct_ok(resp)) return make_error(rooms::refused_text(resp));
  return ok_status();
}

}  // namespace mvx::send
