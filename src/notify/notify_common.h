// What the notification commands share: the client's notification settings (the push-rule
// model over the copy sync keeps), the account-data item types, the rule ids of
// do-not-disturb, and the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/matrix/client.h"
#include "platform/matrix/notification_settings.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::notify {

inline constexpr std::string_view kMasterEnabledType = "raveda.quorvel.notif.master_enabled";
inline constexpr std::string_view kMessagePreviewType = "raveda.quorvel.notif.message_preview";
inline constexpr std::string_view kActivityOnlyType = "raveda.quorvel.call.notify_mode";
inline constexpr std::string_view kAutodeleteType = "raveda.quorvel.autodelete";
inline constexpr std::string_view kDndType = "raveda.quorvel.call.dnd";
inline constexpr std::string_view kDndExceptionsType = "raveda.quorvel.call.dnd.exceptions";

inline constexpr std::string_view kMasterRule = ".m.rule.master";
inline constexpr std::string_view kRoomNotifRule = ".m.rule.roomnotif";

// Our own override rules of do-not-disturb: the allow rule of each exception, the mention
// rules of exceptMentions, and the catch-all that silences everything after them.
inline constexpr std::string_view kDndRulePrefix = "raveda.quorvel.call.dnd.";
inline constexpr std::string_view kAllowUserPrefix = "raveda.quorvel.call.dnd.allow.user.";
inline constexpr std::string_view kAllowRoomPrefix = "raveda.quorvel.call.dnd.allow.room.";
inline constexpr std::string_view kDndMentionUserRule = "raveda.quorvel.call.dnd.mention.user";
inline constexpr std::string_view kDndMentionNameRule = "raveda.quorvel.call.dnd.mention.name";
inline constexpr std::string_view kDndMentionRoomRule = "raveda.quorvel.call.dnd.mention.room";
inline constexpr std::string_view kDndSilenceRule = "raveda.quorvel.call.dnd.silence";

// Each step of a command that talks to the homeserver ends within this.
inline constexpr std::chrono::seconds kRequestDeadline{30};

// The notification settings of `client`, one object per client. Its copy of the rules
// follows sync's "m.push_rules" whenever sync delivers a new one; before sync has delivered
// any, it is read from the server once.
Result<std::shared_ptr<matrix::NotificationSettings>> notification_settings_for(
    const Context& ctx, const std::shared_ptr<matrix::Client>& client);

// Milliseconds since the Unix epoch; 0 before the epoch.
uint64_t now_ms();
// a + b, held at the largest value instead of wrapping.
uint64_t saturating_add(uint64_t a, uint64_t b);

// The content of an account-data item as JSON; an object for no item or unparsable content.
nlohmann::json parsed_object(const std::optional<std::string>& content);

// The user id of the client, or "нет user_id".
Result<std::string> own_user_id(matrix::Client& client);

}  // namespace mvx::notify
