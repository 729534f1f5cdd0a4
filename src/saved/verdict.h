// Proofs about the saved-messages room: whether a room is the user's own solo "Избранное"
// and whether an event is the user's own message.
//
//   auto v = saved::saved_room_verdict(ctx, client, room, me, nonce, /*lag_tolerant=*/false);
//   if (!v.ok()) show(v.error().message);                    // a Russian sentence for the user
//   else if (v->kind == SavedVerdict::Mine) save_into(room);
//
// A room is the user's saved room when its m.room.create event carries the marker
// ("raveda.quorvel.saved": true) AND was sent by the user, and the user is its only joined
// member with nobody invited or knocking. The account-data pointer and the memo are hints only:
// every write into the room and every deletion from it asks the homeserver first.
//
// Requests (all through the Matrix client, bounded by ctx): the creation event
// (GET /rooms/{id}/state/m.room.create/?format=event), then, for a marked room only, the
// members (GET /rooms/{id}/members?not_membership=leave). A refusal (M_FORBIDDEN or
// M_NOT_FOUND) is the verdict Denied, never a failure text. The raw verdict touches no memo;
// saved_room_verdict reads and writes the denial and creation notes of the memo.
//
// Failures are Result errors whose message is the text shown to the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/runtime/context.h"
#include "platform/runtime/result.h"
#include "saved/saved_memo.h"

namespace mvx::app {
struct AppState;
}

namespace mvx::saved {

using matrix::Json;

struct SavedRawVerdict {
  enum Kind { Mine, NotMine, Outsider, Denied };
  Kind kind = NotMine;
  int64_t created_ts = 0;  // Mine: origin_server_ts of the creation event
  bool operator==(const SavedRawVerdict&) const = default;
};

struct SavedVerdict {
  enum Kind { Mine, NotMine, Outsider };
  Kind kind = NotMine;
  int64_t created_ts = 0;
  bool operator==(const SavedVerdict&) const = default;
};

enum class SoloCheck { Solo, Others, NotJoined };
enum class EventProof { Refused, Proven, Unknown };
enum class StoreMarker { Mine, NotMine, Unknown };

struct CreateMarker {
  bool mine = false;
  int64_t created_ts = 0;
};

// origin_server_ts (or any member) when it is an integer that fits a signed 64-bit value, else 0.
int64_t signed_ts(const Json& event, std::string_view key = "origin_server_ts");

// Judges a full m.room.create event.
CreateMarker saved_marker_of_create(const Json& event, std::string_view me);
// From the local store only.
StoreMarker saved_marker_from_store(const matrix::sync::Room& room, std::string_view me);
// The member events of /members ("chunk").
Result<SoloCheck> saved_solo_from_members(const Json& member_events, std::string_view me);
// A fetched room event: is it a message the user sent?
EventProof saved_event_proof(std::string_view me, const Json& event);
// The text shown when the saved room has another member (with the room's cleaned name when known).
std::string saved_not_solo_msg(const matrix::sync::RoomStore* rooms, std::string_view room);

Result<SavedRawVerdict> saved_room_verdict_raw(const Context& ctx, matrix::Client& client, std::string_view room,
                                               std::string_view me);
Result<SavedVerdict> saved_room_verdict(const Context& ctx, matrix::Client& client, std::string_view room,
                                        std::string_view me, uint64_t session, bool lag_tolerant);

// True when the memo's room (set less than 600 s ago) is `room`, a valid room id, and the local
// store shows the user joined and alone in it (exactly one joined member, none invited).
bool saved_read_trust(const matrix::sync::RoomStore* rooms, uint64_t session, std::string_view room);

// True when the client slot still holds a client under this nonce.
bool saved_session_current(app::AppState& state, uint64_t nonce);

// True for an M_FORBIDDEN or M_NOT_FOUND answer of the homeserver.
bool is_refusal(const Error& e);
// True for a homeserver answer from 400 to 499 other than 429.
bool is_definite_refusal(const Error& e);

}  // namespace mvx::saved
