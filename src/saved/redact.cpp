/*
 * Deletes one message from the user's saved room, but only after the homeserver's data has
 * confirmed both the room and the event. The room verdict and the event fetch run side by side,
 * and their results are reduced to proven, refused or unknown before anything is sent. The session
 * is then checked once more and the redaction goes out. Each error starts with a prefix that tells
 * the caller whether the deletion was refused, could not be checked, or was attempted with an
 * unclear result.
 */
#include "saved/redact.h"

#include <random>

#include <fmt/format.h>

#include "platform/matrix/room_actions.h"
#include "platform/runtime/task.h"
#include "saved/verdict.h"
#include "session/client_access.h"

namespace mvx::saved {

namespace {

constexpr std::string_view kRefused = "SAVED_REFUSED: ";
// Used only before the redaction is sent, so the message has not been touched by this call.
constexpr std::string_view kUnknown = "SAVED_UNKNOWN: ";
// Used only after the redaction was attempted: it may or may not have taken effect.
constexpr std::string_view kOutcomeUnknown = "SAVED_OUTCOME_UNKNOWN: ";

Error prefixed(std::string_view prefix, std::string_view text) { return make_error(fmt::format("{}{}", prefix, text)); }

// Two 64-bit values give 32 hex digits, new for each call, so the server does not take a second
// deletion for a repeat of the first. The generator is per thread and needs no lock.
std::string random_txn() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("mvx-saved-{:016x}{:016x}", gen(), gen());
}

enum class RoomClass { Proven, Refused, Unknown };

// A failed read or a Denied verdict says nothing about whose room it is, so both are Unknown and
// not Refused.
RoomClass room_class(const Result<SavedRawVerdict>& v) {
  if (!v.ok()) return RoomClass::Unknown;
  switch (v->kind) {
    case SavedRawVerdict::Mine: return RoomClass::Proven;
    case SavedRawVerdict::NotMine:
    case SavedRawVerdict::Outsider: return RoomClass::Refused;
    case SavedRawVerdict::Denied: return RoomClass::Unknown;
  }
  // A kind outside the cases above must not pass as proven.
  return RoomClass::Unknown;
}

}  // namespace

std::optional<matrix::Json> saved_fetch_event(const Context& ctx, matrix::Client& client, const std::string& room,
                                              const std::string& event) {
  matrix::ApiRequest req;
  req.path = {"_matrix", "client", "v3", "rooms", room, "event", event};
  auto resp = client.send(ctx, req);
  if (!resp.ok()) return std::nullopt;
  auto body = matrix::parse_json(resp->body, "event");
  if (!body.ok()) return std::nullopt;
  return std::move(*body);
}

Status saved_redact_guarded(const Context& ctx, app::AppState& state, const std::string& room_id,
                            const std::string& event_id, const std::optional<std::string>& session) {
  auto slot = session::client_for_session_with_nonce(state, session);
  if (!slot.ok()) return prefixed(kUnknown, slot.error().message);
  auto [nonce, client] = std::move(*slot);
  auto uid = client->user_id();
  if (!uid) return prefixed(kUnknown, "нет сессии");
  const std::string me = uid->str();
  auto room = matrix::RoomId::parse(room_id);
  // A malformed id will not improve on a retry, hence a refusal, while the session failures above
  // are reported as unknown.
  if (!room.ok()) return prefixed(kRefused, room.error().message);
  auto event = matrix::EventId::parse(event_id);
  if (!event.ok()) return prefixed(kRefused, event.error().message);

  // The event fetch on the pool while the verdict runs here; both end with ctx.
  auto fetch = rt::spawn([client = client, room_id, event_id](const Context& c) {
    return saved_fetch_event(c, *client, room_id, event_id);
  }, ctx);
  auto verdict = saved_room_verdict_raw(ctx, *client, room_id, me);
  // Waits for the task even when ctx has already ended. A failed join or a missing event becomes
  // an Unknown proof.
  auto fetched = fetch.join(Context::background());
  const EventProof proof =
      fetched.ok() && fetched->has_value() ? saved_event_proof(me, **fetched) : EventProof::Unknown;
  const RoomClass rc = room_class(verdict);

  // Refusals are tested before unknowns, so a definite no from one check is reported even if the
  // other could not be completed: a Refused room with an Unknown proof gives SAVED_REFUSED.
  if (rc == RoomClass::Refused)
    return prefixed(kRefused, "не подтвердилось, что это ваше «Избранное» — сообщение не удалено");
  if (proof == EventProof::Refused)
    return prefixed(kRefused, "сообщение не найдено в «Избранном» или отправлено не вами — удалить его нельзя");
  if (rc == RoomClass::Unknown || proof == EventProof::Unknown)
    return prefixed(kUnknown, "не удалось проверить — попробуйте ещё раз");

  // The session may have changed during the two reads, and the client still belongs to the earlier
  // one.
  if (!saved_session_current(state, nonce)) return prefixed(kUnknown, "сессия сменилась — сообщение не удалено");
  auto sent = matrix::redact_event(ctx, *client, *room, *event, random_txn());
  if (sent.ok()) return {};
  // Only a definite refusal proves that nothing was deleted; after any other error the request may
  // still have been carried out.
  if (is_definite_refusal(sent.error())) return prefixed(kRefused, sent.error().message);
  return prefixed(kOutcomeUnknown, sent.error().message);
}

}  // namespace mvx::saved
