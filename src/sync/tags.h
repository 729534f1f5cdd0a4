// Room tags of the signed-in user ("m.tag" room account data): any tag by name, and the chat
// list's pin ("m.favourite", with the UI's order) and archive ("m.lowpriority"). Pinning drops
// the archive tag and archiving drops the pin, judged from the tags the last sync delivered.
#pragma once

#include <optional>
#include <string_view>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"

namespace mvx::sync {

inline constexpr std::string_view kPinTag = "m.favourite";
inline constexpr std::string_view kArchiveTag = "m.lowpriority";

// PUT / DELETE /user/{user}/rooms/{room}/tags/{tag}.
Status put_room_tag(const Context& ctx, matrix::Client& client, const matrix::RoomId& room, std::string_view tag,
                    std::optional<double> order);
Status remove_room_tag(const Context& ctx, matrix::Client& client, const matrix::RoomId& room, std::string_view tag);

// `room` is the local view whose tags decide the second step.
Status set_chat_pin(const Context& ctx, matrix::Client& client, const matrix::sync::Room& room, bool on,
                    std::optional<double> order);
Status set_chat_archive(const Context& ctx, matrix::Client& client, const matrix::sync::Room& room, bool on);

}  // namespace mvx::sync
