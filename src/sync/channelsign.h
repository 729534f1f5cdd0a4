// Rules of channel publications: the signed-publication mark, telling a channel publication
// from a personal message, checking a forward's claimed channel attribution and cleaning the
// channel name of the forwarded-from header.
//
// Every function is pure: it reads no store and no network (callers pass in the power levels
// they already hold), so the timeline, previews and notifications may call them per message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/matrix/sync/power_levels.h"
#include "platform/runtime/result.h"

namespace mvx::sync::channelsign {

using Json = nlohmann::ordered_json;

// The content key of the signed-publication mark; only the JSON boolean true counts.
inline constexpr std::string_view kSignedKey = "raveda.quorvel.signed";
inline constexpr std::string_view kNotObjectError = "content подписанной публикации не объект";
inline constexpr std::string_view kForeignAttributionError =
    "атрибуция пересылки не относится к комнате-источнику — пересылка отменена";

// The channel a forwarded message claims to come from (the `channelAttribution` argument).
struct ChannelAttribution {
  std::string sender_id;     // the channel room's id
  std::string display_name;  // the channel's name as the UI shows it
  bool operator==(const ChannelAttribution&) const = default;
};

// Reads {"senderId", "displayName"} or the two-element array [senderId, displayName]. A
// missing or mistyped member fails with the deserialiser's text ("missing field `senderId`").
Result<ChannelAttribution> parse_channel_attribution(const Json& value);

// The content with the mark set to true, or kNotObjectError when it is not an object.
Result<Json> with_signed_mark(Json content);
Result<nlohmann::json> with_signed_mark(nlohmann::json content);
bool is_signed_content(const Json* content);
bool is_signed_content(const nlohmann::json* content);

// true: a personal message of the sender; false: a publication of the channel; nothing:
// the sender is not a user id or no power levels are known.
std::optional<bool> channel_publication_of(const matrix::sync::PowerLevels* power_levels, std::string_view sender);

// The attribution unchanged when it names the source room and its cleaned name is not empty;
// kForeignAttributionError otherwise. No attribution passes.
Result<std::optional<ChannelAttribution>> checked_channel_attribution(std::optional<ChannelAttribution> attribution,
                                                                      std::string_view source_room_id);

// Control characters and line/paragraph separators become spaces, white-space runs collapse
// to one space, the ends are trimmed.
std::string forward_label_text(std::string_view name);
// forward_label_text() escaped for HTML (& < > " ').
std::string forward_label_html(std::string_view name);

}  // namespace mvx::sync::channelsign
