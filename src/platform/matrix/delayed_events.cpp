/*
 * Schedules message and state events that the server sends later, and manages the ones still
 * waiting. Scheduling uses the ordinary v3 send and state paths with an extra delay parameter,
 * while updating and listing go to an unstable path of their own. The delay id answered by a send
 * is what update_delayed_event later needs. Arguments are checked before a request goes out.
 */
#include "platform/matrix/delayed_events.h"

#include "platform/matrix/api_paths.h"

namespace mvx::matrix {

using detail::v3;

namespace {

// This query parameter is all that sets a delayed send apart from an immediate one on the same
// path.
constexpr const char* kDelayParam = "org.matrix.msc4140.delay";

std::vector<std::string> unstable_path(std::initializer_list<std::string> rest) {
  return detail::api_path({"unstable", "org.matrix.msc4140"}, rest);
}

// Shared by both send functions. A delay of zero passes; only negative ones are refused.
Status check_delay(std::chrono::milliseconds delay, const Json& content, std::string_view type) {
  if (delay.count() < 0) return Error(ErrorKind::Generic, "matrix client: negative event delay");
  if (type.empty()) return Error(ErrorKind::Generic, "matrix client: empty event type");
  if (!content.is_object()) return Error(ErrorKind::Generic, "matrix client: event content must be an object");
  return ok_status();
}

Result<std::string> delay_id_of(const Json& answer) { return require_string(answer, "delay_id", "delayed event"); }

}  // namespace

Result<std::string> send_delayed_message_event(const Context& ctx, Client& client, const RoomId& room,
                                               std::string_view type, std::string_view txn_id, const Json& content,
                                               std::chrono::milliseconds delay) {
  MVX_TRY(check_delay(delay, content, type));
  // Only the message path carries a transaction id, so this check is not part of check_delay.
  if (txn_id.empty()) return Error(ErrorKind::Generic, "matrix client: empty transaction id");
  Json answer = MVX_TRY(client.request(ctx, "PUT",
                                       v3({"rooms", room.str(), "send", std::string(type), std::string(txn_id)}),
                                       {{kDelayParam, std::to_string(delay.count())}}, content));
  return delay_id_of(answer);
}

Result<std::string> send_delayed_state_event(const Context& ctx, Client& client, const RoomId& room,
                                             std::string_view type, std::string_view state_key, const Json& content,
                                             std::chrono::milliseconds delay) {
  MVX_TRY(check_delay(delay, content, type));
  std::vector<std::string> path = v3({"rooms", room.str(), "state", std::string(type)});
  // Appended even when empty: the empty state key is valid in Matrix and a common one, so it gets
  // its own last segment instead of being refused like an empty txn_id.
  path.emplace_back(state_key);
  Json answer = MVX_TRY(client.request(ctx, "PUT", std::move(path), {{kDelayParam, std::to_string(delay.count())}},
                                       content));
  return delay_id_of(answer);
}

Status update_delayed_event(const Context& ctx, Client& client, std::string_view delay_id, DelayedEventAction action) {
  if (delay_id.empty()) return Error(ErrorKind::Generic, "matrix client: empty delay id");
  // Whatever is neither Send nor Cancel becomes "restart", so a new enumerator needs its own
  // branch here.
  const char* name = action == DelayedEventAction::Send     ? "send"
                     : action == DelayedEventAction::Cancel ? "cancel"
                                                            : "restart";
  MVX_TRY(client.request(ctx, "POST", unstable_path({"delayed_events", std::string(delay_id)}), {},
                         Json{{"action", name}}));
  return ok_status();
}

// Strict about the outer array but lenient about its items: one malformed entry is left out and
// the rest of the list survives.
Result<std::vector<DelayedEvent>> parse_delayed_events(const Json& body) {
  const Json* list = array_member(body, "delayed_events");
  if (list == nullptr) return Error(ErrorKind::Parse, "delayed events: the answer has no \"delayed_events\" array");
  std::vector<DelayedEvent> out;
  for (const Json& item : *list) {
    auto id = string_member(item, "delay_id");
    auto type = string_member(item, "type");
    // Newer servers name the members delay_ms / delayed_since_ts; older ones delay / running_since.
    auto delay = int_member(item, "delay_ms");
    // The older name is read only if the newer one gave no integer. With {"delay_ms": 5000,
    // "delay": 9000} the result is 5000 ms.
    if (!delay) delay = int_member(item, "delay");
    // An entry without id, type or delay is dropped; a delay of 0 is kept.
    if (!id || !type || !delay || *delay < 0) continue;
    DelayedEvent ev;
    ev.delay_id = std::move(*id);
    ev.type = std::move(*type);
    ev.delay = std::chrono::milliseconds(*delay);
    // An unparsable room id leaves room_id unset but keeps the event, which can still be cancelled
    // by its delay id.
    if (auto room = string_member(item, "room_id"))
      if (auto parsed = RoomId::parse(*room)) ev.room_id = std::move(parsed).value();
    ev.state_key = string_member(item, "state_key");
    ev.running_since_ms = int_member(item, "delayed_since_ts");
    // Stays unset when neither name is present, so callers must handle an unknown start time.
    if (!ev.running_since_ms) ev.running_since_ms = int_member(item, "running_since");
    // Content that is missing or not an object leaves the default empty object in place.
    if (const Json* content = object_member(item, "content")) ev.content = *content;
    out.push_back(std::move(ev));
  }
  return out;
}

Result<std::vector<DelayedEvent>> list_delayed_events(const Context& ctx, Client& client) {
  Json answer = MVX_TRY(client.request(ctx, "GET", unstable_path({"delayed_events"})));
  return parse_delayed_events(answer);
}

}  // namespace mvx::matrix
