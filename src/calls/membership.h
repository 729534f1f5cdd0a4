// Publishing the user's own MatrixRTC call membership in a room, and what hang-up, stale
// clearing and room preparation share with it: the member key, the per-room write lock, the
// raw write of the state event and the wording of its failures.
//
//   PublishArgs a{.room_id = room, .call_id = call, .initiator = true, .ring = true, .targets = who};
//   bool written = MVX_TRY(calls::send_call_member(ctx, state, a));   // false: held back
//
// The membership is written through a direct homeserver request (MEMBERSHIP_HTTP, 15 s) to the
// state key "_" user "_" device. Ringing lasts 60 s from the first publish of a key; repeated
// publishes are held back (a ringing one always, a same-mode one within 45 s) unless forced.
// A 403 is healed once, only where the user may change the room's power levels: the
// call-membership type is given level 0 and the write is repeated.
//
// Locks: the room's lock (member_room_lock) is taken before the book and held across the
// network write; the book is held only for short sections that never wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calls/call_member_book.h"
#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "rooms/power_levels.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::calls {

inline constexpr uint64_t kMembershipExpiresMs = 900000;
inline constexpr uint64_t kRingPhaseMs = 60000;
inline constexpr uint64_t kRepeatHoldMs = 45000;
inline constexpr std::string_view kForbidden403Text =
    "В этой комнате запрещено публиковать состояние звонка, а изменить её настройки вам нельзя. Попросите "
    "администратора комнаты позвонить первым или выдать участникам права на события звонка.";

std::string member_key(std::string_view room_id, std::string_view call_id);
// "_" + user + "_" + device.
std::string own_state_key(std::string_view user, std::string_view device);
// The LiveKit credentials base of the installation: its LiveKit origin followed by "/lk-jwt".
std::string livekit_credentials_base();
// The same for sending an OpenID token there: "livekitOrigin: <reason>" unless the origin is
// https (http only to a loopback host) without user info, query or fragment.
Result<std::string> checked_livekit_credentials_base();

// The shared lock of the room, made when missing; idle locks are pruned past 64 entries.
// The caller waits for it with the book unlocked.
Result<RoomLock> member_room_lock(const Context& ctx, app::AppState& state, const std::string& room_id);
// The same on a book already held (the pruning and look-up of member_room_lock).
RoomLock room_lock_in(CallMemberBook& book, const std::string& room_id);

// The outcome of a raw membership write: success, or (status, body); status 0 = no answer.
struct PutOutcome {
  bool ok = false;
  uint16_t status = 0;
  std::string body{};
  bool no_token = false;  // nothing was sent: the client has no access token
};
PutOutcome put_call_member(const Context& ctx, matrix::Client& client, std::string_view room_id,
                           std::string_view state_key, const nlohmann::json& content);
std::string describe_call_member_error(uint16_t status, std::string_view body);

// The larger of the user's level in `levels` and in the room's locally held power levels (a
// privileged creator counting as the layer's unlimited level, 2^53 - 1).
int64_t my_power_level(const matrix::sync::Room& room, std::string_view user, const rooms::PowerLevelContent& levels);
// Grants members the right to publish call memberships when the user may change the room's
// power levels and the type has no explicit level; true when granted.
Result<bool> ensure_call_member_sendable(const Context& ctx, matrix::Client& client, const matrix::sync::Room& room,
                                         const matrix::RoomId& room_id);

struct PublishArgs {
  std::string room_id{};
  std::string call_id{};
  bool initiator = false;
  bool ring = false;
  std::vector<std::string> targets{};
  bool video = false;
  bool force = false;
};

// What a publish that was not held back writes.
struct PublishPlan {
  std::string notify{};
  uint64_t started = 0;
  std::vector<std::string> targets{};
  bool video = false;
  uint64_t hangups = 0;  // the room's hang-up count when the decision was taken
};
// The ring and repeat rules on the book (held by the caller); none when held back.
std::optional<PublishPlan> decide_publish(CallMemberBook& book, const PublishArgs& args, uint64_t now);
// The joined membership content.
nlohmann::json call_member_content(const PublishArgs& args, const PublishPlan& plan, std::string_view device,
                                   uint64_t now);

// The command body of `send_call_member`: true when this call wrote the membership.
Result<bool> send_call_member(const Context& ctx, app::AppState& state, const PublishArgs& args);

}  // namespace mvx::calls
