// What the UI's call screen asks of the core besides membership: whom to ring
// (`call_targets`), LiveKit credentials for the room's call (`livekit_jwt`), the program's own
// call events in the room (`send_call_event`) and the incoming-call push rule
// (`install_call_member_push_rule`).
//
//   auto who = calls::ring_targets(me, snapshot_or_error, peer, explicit_list);   // never me
//   auto creds = MVX_TRY(calls::livekit_jwt(ctx, state, room));                    // {"url", "jwt"}
//
// Every request is bounded (15 s for each exchange); none holds a lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "rooms/room_state.h"

namespace mvx::app {
struct AppState;
class AppHandle;
}

namespace mvx::calls {

inline constexpr size_t kMaxRingTargets = 200;
inline constexpr std::string_view kIncomingCallRuleId = "raveda.quorvel.call.incoming_member";
// The call events the UI may send into a room through send_call_event.
inline constexpr std::string_view kCallLogType = "raveda.quorvel.call.log.v1";
inline constexpr std::string_view kCallReactionType = "raveda.quorvel.reaction.v1";
inline constexpr std::string_view kCallMissedType = "raveda.quorvel.call.missed";
bool is_sendable_call_event(std::string_view type);

// The ring targets from a room state snapshot, or the fallback when the state could not be
// read (`snapshot` an error). The caller `me` is never among them.
std::vector<std::string> ring_targets(std::string_view room_id, std::string_view me,
                                      const Result<rooms::StateSnapshot>& snapshot,
                                      const std::optional<std::string>& peer,
                                      const std::optional<std::vector<std::string>>& explicit_users);

Result<std::vector<std::string>> call_targets(const Context& ctx, app::AppState& state, const std::string& room_id,
                                              const std::optional<std::string>& peer,
                                              const std::optional<std::vector<std::string>>& explicit_users);
Result<nlohmann::ordered_json> livekit_jwt(const Context& ctx, app::AppState& state, const std::string& room_id);
// Through the sending pipeline (DLP note, the normal and so encrypted send path, one verdict);
// only the call events named above.
Status send_call_event(const Context& ctx, const app::AppHandle& app, const std::string& room_id,
                       const std::string& event_type, const nlohmann::json& content);

// The incoming-call override rule for `user_id`.
nlohmann::json incoming_call_rule(std::string_view user_id);
// Puts the rule; while do-not-disturb's silence rule is on the server, right below it, so that
// do-not-disturb silences calls too, however the two were installed (under the do-not-disturb
// write lock, which switching it on and off holds).
Status install_call_member_push_rule(const Context& ctx, app::AppState& state);

}  // namespace mvx::calls
