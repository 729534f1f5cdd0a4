// Unread counts as the homeserver keeps them, and the user's manual unread mark.
//
// room_unread_counts asks the server (a non-waiting /sync that returns one timeline event per
// joined room and nothing else) and answers its notification and highlight counts, plus
// whether each room's newest message is the user's own; the same answer lists the children of
// every bridged forum space. The first call of a room store asks without "since"; later calls
// ask "since" the previous answer's "next_batch" and merge the rooms that changed into the
// counts known (rooms left are dropped). So each call sees the current counts: the homeserver
// answers a repeated identical request from its response cache for minutes, but never caches
// an answer that brings nothing new. A failed call, or an answer without "next_batch", makes
// the next call start afresh. set_room_unread writes "m.marked_unread".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"

namespace mvx::sync {

// The filter of the counts request: one timeline event per room, no state, presence or
// account data.
inline constexpr std::string_view kUnreadSyncFilter =
    R"({"room":{"timeline":{"limit":1},"state":{"types":[]}},"presence":{"types":[]},"account_data":{"types":[]}})";

// Whether the last event of a room's timeline is the user's own message; nothing for an empty
// timeline, an edit, or an event that is not a message.
std::optional<bool> sync_tail_mine(const matrix::Json* events, std::string_view own);

// UnreadCountsDto from one full /sync answer and the local rooms (for the forum children).
app::Json unread_counts_from_sync(const matrix::Json& sync, std::string_view own, const matrix::sync::RoomStore& rooms);

// The whole command: the request (through the client, so an expired token is renewed, with a
// deadline) and the answer.
Result<app::Json> room_unread_counts(const Context& ctx, matrix::Client& client, const matrix::sync::RoomStore& rooms);

// "HTTP <status> <reason>" for an answer outside 2xx; other errors unchanged.
Error unread_http_error(Error e);

Status set_room_unread(const Context& ctx, matrix::Client& client, const matrix::sync::Room& room, bool unread);

}  // namespace mvx::sync
