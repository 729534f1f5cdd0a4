// A room's call state (RoomCallDto), derived each time from the room's call-membership state
// events as the local store holds them. Nothing here talks to the network or takes a lock.
//
//   auto entry = calls::parse_call_member(event_json, now_ms);       // none: not a live membership
//   auto dto = calls::room_call_dto(room.info(), me, now_ms);        // twelve keys, always all
//   app.emit_to("main", "call-state", dto.to_json());
//
// Two views of a room are combined. The MatrixRTC view (`rtc_call_view`) says whether a call
// is going on and who is in it, from every unexpired, non-empty membership, whatever wrote it.
// The program's own reading (`parse_call_member`) keeps the memberships of the form this
// program publishes (application "m.call", scope "m.room", a call id) and takes the call id,
// initiator, notify mode and targets from them; memberships whose sender is not the user named
// by their state key count for presence only, unless no membership is consistent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/matrix/sync/room_info.h"

namespace mvx::calls {

inline constexpr std::string_view kCallMemberType = "org.matrix.msc3401.call.member";
inline constexpr std::string_view kLegacyCallMemberType = "m.call.member";

struct MemberEntry {
  std::string sender{};
  std::string call_id{};
  std::string notify{};  // "ring" or "silent"
  std::vector<std::string> targets{};
  int64_t started_ts = 0;
  int64_t created_ts = 0;
  bool video = false;
  bool sender_is_key_user = false;
};

// The member `key` of an object when it is an integer that fits a signed 64-bit value.
std::optional<int64_t> json_int64(const nlohmann::json& obj, std::string_view key);

// One membership event (raw JSON) as a live entry of a call; none when it is not one.
std::optional<MemberEntry> parse_call_member(const nlohmann::json& event, uint64_t now);
// The effective start of a call from its claimed start, the server time and the notify mode.
int64_t resolve_started_ts(int64_t claimed, int64_t origin, std::string_view notify);
// The index of the representative entry of the current call; none for an empty list.
std::optional<size_t> pick_current_call(const std::vector<MemberEntry>& entries, std::string_view me);

// The MatrixRTC view of a room: active while some membership is unexpired and non-empty;
// participants are the members' users in store order (one per membership).
struct RtcCallView {
  bool active = false;
  std::vector<std::string> participants{};
};
RtcCallView rtc_call_view(const matrix::sync::RoomInfo& room, uint64_t now);

struct RoomCallDto {
  std::string room_id{};
  bool active = false;
  std::vector<std::string> participants{};
  std::vector<std::string> participants_raw{};
  std::vector<std::string> others{};
  bool me_joined = false;
  std::string call_id{};
  std::string initiator{};
  std::string notify{};
  int64_t started_ts = 0;
  std::vector<std::string> targets{};
  bool video = false;

  static RoomCallDto inactive(std::string room_id);
  // All twelve keys, in their fixed order.
  nlohmann::ordered_json to_json() const;
  // participantsRaw joined with ",", then "|" callId "|" notify.
  std::string signature() const;
};

RoomCallDto room_call_dto(const matrix::sync::RoomInfo& room, std::string_view me, uint64_t now);

}  // namespace mvx::calls
