// Call history (`call_history`): one row per call found in the newest 50 events of each joined
// room (spaces and bridged rooms left out), newest first. Nothing is stored; rows are derived
// each time from ringing memberships, the UI's call logs, missed-call markers and legacy
// one-to-one signalling. The call still in progress in a room is not listed.
//
//   auto scans = ...;                                       // one RoomCallScan per room
//   auto rows = calls::derive_call_records(scans, me);      // sorted, not yet cut or named
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/context.h"
#include "platform/runtime/result.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::calls {

inline constexpr size_t kHistoryPageEvents = 50;
inline constexpr size_t kHistoryScansInFlight = 8;
inline constexpr uint32_t kHistoryDefaultLimit = 50;

struct CallEventRow {
  std::string call_id{};
  std::string type{};
  std::string sender{};
  int64_t origin_ts = 0;
  nlohmann::json content{};
};

struct RoomCallScan {
  std::string room_id{};
  std::string room_name{};
  bool is_group = false;
  std::string current_call_id{};
  std::vector<CallEventRow> rows{};  // page order, newest first
};

struct CallRecordDto {
  std::string call_id{};
  int64_t ts = 0;
  std::string direction{};
  std::string outcome{};
  std::optional<int64_t> duration_ms{};
  std::string counterpart_user_id{};
  std::string room_id{};
  std::string room_name{};
  bool is_group = false;
  nlohmann::ordered_json to_json() const;
};

// A kept call event of a history page (raw JSON); none for any other event.
std::optional<CallEventRow> call_event_row(const nlohmann::json& event);
// One call's record from its rows (group order, newest first); none when it yields none.
std::optional<CallRecordDto> call_record_from_group(const std::vector<const CallEventRow*>& group,
                                                    const RoomCallScan& scan, const std::string& me);
// Every scan's records, sorted newest first (stable).
std::vector<CallRecordDto> derive_call_records(const std::vector<RoomCallScan>& scans, const std::string& me);

Result<nlohmann::ordered_json> call_history(const Context& ctx, app::AppState& state, std::optional<uint32_t> limit);

}  // namespace mvx::calls
