// The send path's way into the open live timeline: our own sends show as local echoes, keyed
// by transaction id, until the server's copy of the event arrives through sync.
//
//   note_local_echo(state, room_id, txn, "m.room.message", content);   // before the request
//   ... send ...
//   note_send_state(state, room_id, txn, SendState::Sent, event_id, "");  // or Failed, error
//
// Both also note the message as the room's latest event for the forum summaries
// (sync/latest_echo.h), open or not. In the timeline they do nothing when no live timeline is
// open for `room_id` (compared byte for byte with the room id the open timeline was subscribed
// with). They wait at most a moment for the timeline slot and never fail.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace mvx::app {
struct AppState;
}

namespace mvx::timeline {

enum class LocalSendState { Sending, Sent, Failed };

void note_local_echo(app::AppState& state, const std::string& room_id, const std::string& txn_id,
                     const std::string& event_type, const nlohmann::json& content);

// `event_id` counts with Sent, `error` with Failed.
void note_send_state(app::AppState& state, const std::string& room_id, const std::string& txn_id,
                     LocalSendState send_state, const std::string& event_id, const std::string& error);

}  // namespace mvx::timeline
