// The chat list: one RoomDto row per joined room worth showing, newest activity first, built
// from the client's local room state. Spaces that are not bridged, children of bridged spaces,
// e-mail bridged rooms and bridge-bot notice rooms are left out; a bridged space is one row of
// kind "space".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"

namespace mvx::sync {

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

// The user's saved-messages room as the list marks it ("saved": true), for the session of
// `nonce`. The saved room is the saved-messages subsystem's; the composition root installs it.
// Without a hook no row is marked.
using SavedRoomHook = std::function<std::optional<std::string>(const matrix::sync::RoomStore& rooms, uint64_t nonce)>;
void set_saved_room_hook(SavedRoomHook hook);

// The rows of list_rooms, as the JSON text of their array: the bytes the array of RoomDto
// values would be written as.
shell::JsonText list_rooms(const Context& ctx, const matrix::sync::RoomStore& rooms, uint64_t nonce);

}  // namespace mvx::sync
