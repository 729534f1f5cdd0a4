// Room actions over Client::request(): create, join, leave, invite, send, state, redact,
// fetch one event and page through /messages. Events handed back pass through
// Client::resolve_event().
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/matrix/client.h"

namespace mvx::matrix {

enum class RoomPreset { PrivateChat, TrustedPrivateChat, PublicChat };

struct StateEventInit {
  std::string type;
  std::string state_key;
  Json content = Json::object();
};

struct CreateRoomOptions {
  std::optional<RoomPreset> preset;
  bool is_direct = false;
  std::vector<UserId> invite;
  std::vector<StateEventInit> initial_state;
  std::optional<std::string> name;
  std::optional<std::string> topic;
  std::optional<std::string> room_alias_name;  // localpart of the alias to create
  std::optional<std::string> room_version;
  std::optional<Json> creation_content;
  std::optional<Json> power_level_content_override;
};

Result<RoomId> create_room(const Context& ctx, Client& client, const CreateRoomOptions& options);

// Joins by room id or alias ("!..." or "#..."); `via` names servers to join through.
Result<RoomId> join_room(const Context& ctx, Client& client, std::string_view id_or_alias,
                         const std::vector<std::string>& via = {});
Status leave_room(const Context& ctx, Client& client, const RoomId& room, std::optional<std::string> reason = {});
Status invite_user(const Context& ctx, Client& client, const RoomId& room, const UserId& user,
                   std::optional<std::string> reason = {});

// A state request answered "there is no such state event" (404 with M_NOT_FOUND or no code).
bool no_such_state(const Error& e);

// Whether the content holds an encrypted file's key anywhere in it ("file", "thumbnail_file",
// "org.matrix.msc1767.file", or any object with a "key" and an "iv"; at any depth, so inside
// "m.new_content" too): such an event only goes out encrypted.
bool carries_file_keys(const Json& content);

// PUT /rooms/{room}/send/{type}/{txn}: the caller keeps the transaction id, so a retry after
// a lost answer does not send the event twice. Refused (nothing sent) when the event would go
// out in clear while carrying an encrypted file's key.
Result<EventId> send_message_event(const Context& ctx, Client& client, const RoomId& room, std::string_view type,
                                   std::string_view txn_id, const Json& content);
// A plain "m.text" message.
Result<EventId> send_text(const Context& ctx, Client& client, const RoomId& room, std::string_view txn_id,
                          std::string_view body);
Result<EventId> send_state_event(const Context& ctx, Client& client, const RoomId& room, std::string_view type,
                                 std::string_view state_key, const Json& content);
Result<EventId> redact_event(const Context& ctx, Client& client, const RoomId& room, const EventId& event,
                             std::string_view txn_id, std::optional<std::string> reason = {});

Result<TimelineEvent> get_event(const Context& ctx, Client& client, const RoomId& room, const EventId& event);

enum class Direction { Backward, Forward };

struct MessagesOptions {
  Direction dir = Direction::Backward;
  std::optional<std::string> from;  // none: from the start or end of the timeline
  std::optional<std::string> to;
  std::optional<int> limit;
  std::optional<Json> filter;       // a RoomEventFilter
};

struct MessagesResult {
  std::string start;
  std::optional<std::string> end;
  std::vector<TimelineEvent> chunk;  // in the order asked for (newest first when Backward)
  std::vector<Event> state;
  size_t skipped = 0;
};

Result<MessagesResult> get_messages(const Context& ctx, Client& client, const RoomId& room,
                                    const MessagesOptions& options = {});

// GET /joined_rooms
Result<std::vector<RoomId>> joined_rooms(const Context& ctx, Client& client);

}  // namespace mvx::matrix
