/*
 * Carries out room operations as client-server API requests and reads the id, event or page back
 * from the answer. The functions build a path with v3(), add a query or JSON body and send it
 * through Client::request(), returning at once if that fails. Sending a message event has an extra
 * stage: the client's encryptor may replace type and content, and content that holds file keys is
 * refused if it would stay in clear. Fetched timeline events pass through Client::resolve_event()
 * before they are handed back. No state is kept here between calls; transaction ids come from the
 * caller.
 */
#include "platform/matrix/room_actions.h"

#include <tuple>

#include <fmt/format.h>
#include "platform/matrix/api_paths.h"

namespace mvx::matrix {

namespace {

using detail::v3;

// The returned views point at string literals, so they stay valid for the whole run.
std::string_view preset_name(RoomPreset p) {
  switch (p) {
    case RoomPreset::PrivateChat: return "private_chat";
    case RoomPreset::TrustedPrivateChat: return "trusted_private_chat";
    case RoomPreset::PublicChat: return "public_chat";
  }
  // Reached only by a value outside the enum, which is then treated as a private chat.
  return "private_chat";
}

// The transaction id is the last path segment of a send or redact request, so an empty one would
// leave that segment blank. Checked before any other work is done.
Status check_txn_id(std::string_view txn_id) {
  if (txn_id.empty()) return Error(ErrorKind::Generic, "matrix client: empty transaction id");
  return ok_status();
}

}  // namespace

// Puts only what the caller has set into the body and leaves the rest to the server. An optional
// that holds an empty string counts as set and is sent; an empty list or a false is_direct is left
// out.
Result<RoomId> create_room(const Context& ctx, Client& client, const CreateRoomOptions& options) {
  Json body = Json::object();
  if (options.preset) body["preset"] = preset_name(*options.preset);
  if (options.is_direct) body["is_direct"] = true;
  if (!options.invite.empty()) {
    Json invite = Json::array();
    for (const auto& u : options.invite) invite.push_back(u.str());
    body["invite"] = std::move(invite);
  }
  if (!options.initial_state.empty()) {
    Json state = Json::array();
    for (const auto& s : options.initial_state)
      state.push_back({{"type", s.type}, {"state_key", s.state_key}, {"content", s.content}});
    body["initial_state"] = std::move(state);
  }
  if (options.name) body["name"] = *options.name;
  if (options.topic) body["topic"] = *options.topic;
  if (options.room_alias_name) body["room_alias_name"] = *options.room_alias_name;
  if (options.room_version) body["room_version"] = *options.room_version;
  if (options.creation_content) body["creation_content"] = *options.creation_content;
  if (options.power_level_content_override) body["power_level_content_override"] = *options.power_level_content_override;
  Json answer = MVX_TRY(client.request(ctx, "POST", v3({"createRoom"}), {}, std::move(body)));
  return parse_room_id_member(answer, "createRoom");
}

Result<RoomId> join_room(const Context& ctx, Client& client, std::string_view id_or_alias,
                         const std::vector<std::string>& via) {
  // The first character alone decides which parser judges the text, so a broken room id fails with
  // the room id parser's error and everything else is judged as an alias.
  if (id_or_alias.starts_with('!')) {
    // Only the validity matters: the parsed id is dropped and the original text goes into the
    // path.
    MVX_TRY(RoomId::parse(id_or_alias));
  } else {
    auto alias = RoomAliasId::parse(id_or_alias);
    // The message quotes at most 80 characters of the input, so a very long argument cannot flood
    // it.
    if (!alias)
      return Error(ErrorKind::Parse, fmt::format("join: \"{}\" is neither a room id nor a room alias",
                                                 id_or_alias.substr(0, 80)));
  }
  Query query;
  // Adds one "via" pair for each server, in the caller's order, rather than one joined value.
  for (const auto& server : via) query.emplace_back("via", server);
  Json answer = MVX_TRY(client.request(ctx, "POST", v3({"join", std::string(id_or_alias)}), query, Json::object()));
  return parse_room_id_member(answer, "join");
}

// The body of the answer is not looked at; a request that succeeds is the whole result.
Status leave_room(const Context& ctx, Client& client, const RoomId& room, std::optional<std::string> reason) {
  Json body = Json::object();
  if (reason) body["reason"] = *reason;
  MVX_TRY(client.request(ctx, "POST", v3({"rooms", room.str(), "leave"}), {}, std::move(body)));
  return ok_status();
}

Status invite_user(const Context& ctx, Client& client, const RoomId& room, const UserId& user,
                   std::optional<std::string> reason) {
  Json body = {{"user_id", user.str()}};
  if (reason) body["reason"] = *reason;
  MVX_TRY(client.request(ctx, "POST", v3({"rooms", room.str(), "invite"}), {}, std::move(body)));
  return ok_status();
}

// A 404 with any other error code gives false, so callers do not mistake, say, M_UNRECOGNIZED for
// state that was never set.
bool no_such_state(const Error& e) {
  return e.kind == ErrorKind::Http && e.http_status == 404 && (e.errcode.empty() || e.errcode == "M_NOT_FOUND");
}

// Walks arrays and objects recursively and stops at the first hit; strings, numbers and null hold
// nothing. For {"m.new_content": {"file": {...}}} the top level has no match, the loop over the
// members descends into "m.new_content", and "file" is found there.
bool carries_file_keys(const Json& content) {
  if (content.is_array()) {
    for (const Json& v : content)
      if (carries_file_keys(v)) return true;
    return false;
  }
  if (!content.is_object()) return false;
  for (const char* name : {"file", "thumbnail_file", "org.matrix.msc1767.file"})
    if (object_member(content, name)) return true;
  // An encrypted file's record under any other name: its key and iv.
  if (object_member(content, "key") && string_member(content, "iv")) return true;
  // Descends into every member whatever its name, so a key nested under an unfamiliar one is found
  // too.
  for (const auto& [name, value] : content.items())
    if (carries_file_keys(value)) return true;
  return false;
}

// The cheap argument checks come first, so a bad call ends before the encryptor or the server is
// involved.
Result<EventId> send_message_event(const Context& ctx, Client& client, const RoomId& room, std::string_view type,
                                   std::string_view txn_id, const Json& content) {
  MVX_TRY(check_txn_id(txn_id));
  if (type.empty()) return Error(ErrorKind::Generic, "matrix client: empty event type");
  if (!content.is_object()) return Error(ErrorKind::Generic, "matrix client: event content must be an object");
  // Type and content are copied because encryption may replace both, while the original `content`
  // is still needed for the file key check below.
  std::string send_type(type);
  Json send_content = content;
  bool encrypted = false;
  if (auto encryptor = client.encryptor()) {
    // There are three outcomes: an error ends the send, so a failed encryption never falls back to
    // clear text; an empty result means the event goes out as it is; a value holds the type and
    // content to send instead.
    auto wire = MVX_TRY(encryptor->encrypt_if_needed(ctx, room, type, content));
    if (wire) std::tie(send_type, send_content) = std::move(*wire);
    encrypted = wire.has_value();
  }
  // Has to stand after the encryption step, whose outcome it depends on, and before the request.
  // It covers both a client without an encryptor and an encryptor that left the event in clear.
  if (!encrypted && carries_file_keys(content))
    return Error(ErrorKind::Generic, "matrix client: an encrypted file's key may not go out in a clear event");
  // The path carries send_type, so an encrypted event is sent under the type the encryptor
  // returned, not the caller's. The transaction id stays the caller's in both cases.
  Json answer = MVX_TRY(client.request(ctx, "PUT",
                                       v3({"rooms", room.str(), "send", send_type, std::string(txn_id)}), {},
                                       std::move(send_content)));
  return parse_event_id_member(answer, "send");
}

// Goes through send_message_event(), so the transaction id check and the encryption step apply
// here as well.
Result<EventId> send_text(const Context& ctx, Client& client, const RoomId& room, std::string_view txn_id,
                          std::string_view body) {
  return send_message_event(ctx, client, room, "m.room.message", txn_id,
                            Json{{"msgtype", "m.text"}, {"body", std::string(body)}});
}

// Does not go through the encryptor: type, state key and content are sent as given. There is no
// transaction id to pass.
Result<EventId> send_state_event(const Context& ctx, Client& client, const RoomId& room, std::string_view type,
                                 std::string_view state_key, const Json& content) {
  if (type.empty()) return Error(ErrorKind::Generic, "matrix client: empty event type");
  if (!content.is_object()) return Error(ErrorKind::Generic, "matrix client: event content must be an object");
  std::vector<std::string> path = v3({"rooms", room.str(), "state", std::string(type)});
  // An empty state key still needs its (empty) segment: ".../state/m.room.name/".
  path.emplace_back(state_key);
  Json answer = MVX_TRY(client.request(ctx, "PUT", std::move(path), {}, content));
  return parse_event_id_member(answer, "state");
}

// The id returned is that of the redaction event itself, not of the redacted `event`.
Result<EventId> redact_event(const Context& ctx, Client& client, const RoomId& room, const EventId& event,
                             std::string_view txn_id, std::optional<std::string> reason) {
  MVX_TRY(check_txn_id(txn_id));
  Json body = Json::object();
  if (reason) body["reason"] = *reason;
  Json answer = MVX_TRY(client.request(
      ctx, "PUT", v3({"rooms", room.str(), "redact", event.str(), std::string(txn_id)}), {}, std::move(body)));
  return parse_event_id_member(answer, "redact");
}

Result<TimelineEvent> get_event(const Context& ctx, Client& client, const RoomId& room, const EventId& event) {
  Json answer = MVX_TRY(client.request(ctx, "GET", v3({"rooms", room.str(), "event", event.str()})));
  // With a single event there is nothing to skip to, so a malformed one is an error here, whereas
  // get_messages() leaves it out and counts it.
  Event ev = MVX_TRY(Event::from_json(std::move(answer)));
  return client.resolve_event(ctx, room, std::move(ev));
}

Result<MessagesResult> get_messages(const Context& ctx, Client& client, const RoomId& room,
                                    const MessagesOptions& options) {
  Query query = {{"dir", options.dir == Direction::Backward ? "b" : "f"}};
  if (options.from) query.emplace_back("from", *options.from);
  if (options.to) query.emplace_back("to", *options.to);
  if (options.limit) query.emplace_back("limit", std::to_string(*options.limit));
  if (options.filter) query.emplace_back("filter", dump_json(*options.filter));
  Json answer = MVX_TRY(client.request(ctx, "GET", v3({"rooms", room.str(), "messages"}), query));
  MessagesPage page = MVX_TRY(parse_messages_page(answer));
  // The chunk starts empty because its elements change type from Event to TimelineEvent in the
  // loop below. State events are moved over unresolved.
  MessagesResult out{std::move(page.start), std::move(page.end), {}, std::move(page.state), page.skipped};
  out.chunk.reserve(page.chunk.size());
  // Resolves one event at a time in page order, so `chunk` keeps the order in which the server
  // listed the events.
  for (auto& ev : page.chunk) out.chunk.push_back(client.resolve_event(ctx, room, std::move(ev)));
  return out;
}

Result<std::vector<RoomId>> joined_rooms(const Context& ctx, Client& client) {
  Json answer = MVX_TRY(client.request(ctx, "GET", v3({"joined_rooms"})));
  const Json* list = array_member(answer, "joined_rooms");
  // A missing list must not look like an empty one, which would tell the caller that the user has
  // joined no rooms.
  if (list == nullptr) return Error(ErrorKind::Parse, "joined_rooms: the answer has no \"joined_rooms\" array");
  std::vector<RoomId> out;
  for (const Json& item : *list) {
    // Entries that are not strings or not valid room ids are dropped without a count:
    // ["!a:example.org", 5] gives one room.
    if (!item.is_string()) continue;
    if (auto id = RoomId::parse(item.get<std::string>())) out.push_back(std::move(id).value());
  }
  return out;
}

}  // namespace mvx::matrix
