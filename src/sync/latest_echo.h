// The newest message this device sends into each room, as it stands for the room's latest
// event until the server's copy (or a newer remote event) takes its place: the forum
// summaries read it (last_of), the send path notes it (through the timeline's local echoes).
//
//   note_latest_echo(state, room_id, txn, "m.room.message", content);    // before the request
//   note_latest_echo_state(state, room_id, txn, EchoState::Failed);       // or Sent
//   if (auto echo = latest_echo_of(own, room.info())) ...                  // what stands now
//
// One entry per room and per session: a note under another user or another client of the slot
// drops every entry, a state note of another session is dropped, and a change of the client
// slot (sign-out, account switch, sign-in) empties the table. A message being sent stands
// whatever arrives meanwhile; a sent one until the room's latest remote event is another than
// when the message was noted, a failed one than when it failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/matrix/json_util.h"
#include "platform/matrix/sync/room_info.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::sync {

enum class EchoState { Sending, Sent, Failed };

struct LatestEcho {
  std::string txn_id;
  std::string event_type;
  matrix::Json content;
  int64_t ts = 0;  // when it was noted, ms since the epoch
  EchoState state = EchoState::Sending;
  std::optional<std::string> remote_latest;  // the room's latest remote event id when noted
};

// `remote_latest`: the event id of the room's latest remote event now (none when it has none).
// `session`: the nonce of the client in the slot.
void note_latest_echo(std::string_view owner, const std::string& room_id, std::optional<std::string> remote_latest,
                      const std::string& txn_id, const std::string& event_type, const matrix::Json& content,
                      int64_t now_ms, uint64_t session = 0);
// Changes the state of the room's echo when it is still the one of `txn_id`. A failed message
// stands from now on until a remote event newer than `remote_latest` (the room's latest now)
// comes; a sent one until the one noted with it is replaced (by its own copy, or a newer one).
void note_latest_echo_state(std::string_view owner, const std::string& room_id, const std::string& txn_id,
                            EchoState state, std::optional<std::string> remote_latest, uint64_t session = 0);
// The echo that stands for the room's latest event, if any; one that no longer does is dropped.
std::optional<LatestEcho> latest_echo_of(std::string_view owner, const matrix::sync::RoomInfo& room);
// Empties the table (the slot's client changed).
void clear_latest_echoes();

// The same for the signed-in client of `state` (nothing when signed out): the room's latest
// remote event is read from the client's room store when it has one open.
void note_latest_echo(app::AppState& state, const std::string& room_id, const std::string& txn_id,
                      const std::string& event_type, const matrix::Json& content);
void note_latest_echo_state(app::AppState& state, const std::string& room_id, const std::string& txn_id,
                            EchoState echo_state);

}  // namespace mvx::sync
