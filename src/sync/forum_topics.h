// Forums: a space whose joined child rooms are its topics. The topic list of one forum, the
// newest topic message of every bridged forum for the room list, and whether the user may post
// in each of a list of topics. Everything is read from the local store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/result.h"
#include "sync/forum_last.h"

namespace mvx::sync {

inline constexpr std::string_view kForumPinTag = "raveda.quorvel.forum_pin";
inline constexpr std::string_view kForumNotFound = "форум не найден";
inline constexpr std::string_view kNotAForum = "комната не является форумом";

// The space's children that are valid room ids, known, joined and not spaces, in child order.
std::vector<matrix::sync::Room> joined_topics(const matrix::sync::RoomStore& rooms, const matrix::sync::Room& space);

// ForumTopicsDto of `space_id` for the user `own` ("" when unknown).
Result<Json> forum_topics(const matrix::sync::RoomStore& rooms, std::string_view space_id, const std::string& own);

// ForumPreviewDto rows: for each joined bridged space, its newest topic message.
Json forum_previews(const matrix::sync::RoomStore& rooms, const std::string& own);

// ForumSendVerdictDto rows, one per id in input order.
Json forum_topics_can_send(const matrix::sync::RoomStore& rooms, const std::vector<std::string>& room_ids,
                           const std::optional<std::string>& own);

}  // namespace mvx::sync
