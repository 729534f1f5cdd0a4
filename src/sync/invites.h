// Invite auto-join by policy. Every invitation addressed to the signed-in user is decided
// without the user: a direct invitation is joined, a group invitation is joined or declined
// by the group-invite policy ("raveda.quorvel.privacy.group_invites") and the ignore list
// ("m.ignored_user_list"). An invitation from an ignored user is declined even when it claims
// to be direct. What cannot be decided stays pending for the next pass.
//
// Decisions are taken live by the invite handler (stripped member events of invitations) and
// in passes over the invited rooms: "snapshot" when the engine starts, "retry" every 300 s by
// the sweep. Every decision is one "[autoJoin] ..." line on standard error; nothing reaches
// the UI.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/matrix/client_fwd.h"
#include "platform/matrix/sync/event_handlers.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "session/account_data.h"

namespace mvx::app {
struct AppState;
class AppHandle;
}  // namespace mvx::app
namespace mvx::matrix::sync {
class RoomStore;
class Room;
}  // namespace mvx::matrix::sync

namespace mvx::sync {

inline constexpr std::string_view kGroupInvitePolicyType = "raveda.quorvel.privacy.group_invites";
inline constexpr std::string_view kIgnoredUsersType = "m.ignored_user_list";

// The client nonce of the pass in progress; 0 when none runs.
inline std::atomic<uint64_t> PENDING_INVITES_SCAN{0};

// "nobody", "contacts" or "everybody" from the stored content (none, unparsable, a missing or
// non-text mode and any other text all read "everybody").
std::string parse_group_invite_policy(const session::AccountDataContent& content);
// The keys of "ignored_users"; empty for anything else.
std::vector<std::string> parse_ignored_users(const session::AccountDataContent& content);

Result<std::string> read_group_invite_policy(const Context& ctx, matrix::Client& client);
Result<std::vector<std::string>> read_ignored_users(const Context& ctx, matrix::Client& client);

// The decision for a group invitation, from its inputs: the ignore list wins over every mode;
// "contacts" asks `shares_room`. An error of either read leaves it undecided (the error).
Result<bool> decide_group_invite(const Result<std::vector<std::string>>& ignored, const Result<std::string>& policy,
                                 std::string_view inviter, const std::function<bool()>& shares_room);
Result<bool> group_invite_allowed(const Context& ctx, matrix::Client& client, const matrix::sync::RoomStore& rooms,
                                  std::string_view inviter);
// The inviter has a member record (of any membership) in a joined room that is neither a space
// nor bridged.
bool inviter_shares_room(const matrix::sync::RoomStore& rooms, std::string_view inviter);

// Yes for nonce 0, or while the slot holds the client with this nonce.
bool pending_invites_session_current(app::AppState& state, uint64_t nonce);

// One pass over the invited rooms; never fails, every problem is logged.
void resolve_pending_invites(const Context& ctx, app::AppHandle& app, const std::shared_ptr<matrix::Client>& client,
                             std::string_view reason, uint64_t nonce);
// Every sweep period: a "retry" pass, while sync runs for the client with this nonce and
// `still_current` holds.
void invite_sweep_loop(const Context& ctx, app::AppHandle& app, uint64_t nonce,
                       const std::function<bool()>& still_current);

// Adds the room under `user` in the account's "m.direct".
Status mark_as_direct(const Context& ctx, matrix::Client& client, std::string_view room_id, std::string_view user);

// The live handler of invitations for `own` (the signed-in user when registered).
matrix::sync::HandlerId register_invite_handler(app::AppState& state, matrix::sync::RoomStore& rooms,
                                                std::optional<std::string> own);

// Makes read_global_account_data look at the rooms' local copy of global account data first.
void install_local_account_data_reader();

}  // namespace mvx::sync
