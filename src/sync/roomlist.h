// The chat list: one RoomDto row per joined room worth showing, newest activity first, built
// from the client's local room state. Spaces that are not bridged, children of bridged spaces,
// e-mail bridged rooms and bridge-bot notice rooms are left out; a bridged space is one row of
// kind "space".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"

namespace mvx::sync {

inline constexpr std::string_view kSavedRoomPointerType = "raveda.quorvel.saved_room";

struct ChannelFacts {
  bool pair = false;
  bool unnamed = false;
  bool unknown = false;
  bool unknown_unnamed = false;
  bool operator==(const ChannelFacts&) const = default;
};

std::optional<std::string> room_explicit_name(const matrix::sync::Room& room);
std::optional<std::string> room_avatar_url(const matrix::sync::Room& room);
std::optional<std::string> room_avatar_url_with(const matrix::sync::Room& room,
                                                const std::vector<matrix::sync::RoomHero>& heroes);
ChannelFacts channel_list_facts(const matrix::sync::Room& room, bool bridged);
std::string channel_list_name(const ChannelFacts& facts, const std::string& name);
// The SDK's computed name, else the stored explicit name, else the room id.
std::string room_row_name(const matrix::sync::Room& room);

// A room of the user with a bridge bot and nobody else but the extra service bot. May fetch
// the member list when the local one is not complete (bounded by ctx).
bool is_bridge_notice_room(const Context& ctx, const matrix::sync::Room& room, std::string_view own);

// "room_id" of the saved-room pointer in the local account data (an empty text as it is).
std::optional<std::string> saved_room_pointer_from_store(const matrix::sync::RoomStore& rooms);
// The pointer when it is a non-empty text, else the remembered id when non-empty, else none.
std::optional<std::string> saved_row_room(const std::optional<std::string>& pointer,
                                          const std::optional<std::string>& remembered);
// The saved-messages room remembered for this client nonce (see with_saved_memo rules: an
// older memo is reset, a newer one is left alone, none is answered for both).
std::optional<std::string> with_saved_memo(uint64_t nonce);
// Records the saved-messages room found for a client nonce.
void remember_saved_room(uint64_t nonce, std::optional<std::string> room_id);

// The rows of list_rooms.
app::Json list_rooms(const Context& ctx, const matrix::sync::RoomStore& rooms, uint64_t nonce);

}  // namespace mvx::sync
