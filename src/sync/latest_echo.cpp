/*
 * Keeps one process-wide table of local echoes, at most one per room, and answers which of them
 * still stands for the room's latest event. The AppState overloads look up the user, the client
 * nonce and the latest remote event, then hand them to the owner-based functions, which touch the
 * table under its mutex. An echo has to be noted before its state can change, and latest_echo_of
 * discards it once the remote event has moved on.
 */
#include "sync/latest_echo.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "session/client_access.h"
#include "sync/client_sync.h"

namespace mvx::sync {

namespace {

struct Echoes {
  std::mutex mu;
  // Together with `session` this says whose echoes the map holds; a new note under any other pair
  // clears the map first.
  std::string owner;
  uint64_t session = 0;
  std::unordered_map<std::string, LatestEcho> by_room;
};

Echoes& echoes() {
  // Never freed, so the table stays usable while other static objects are destroyed at exit.
  static auto* e = new Echoes();
  return *e;
}

std::optional<std::string> remote_latest_of(const matrix::sync::RoomInfo& room) {
  if (!room.latest_event) return std::nullopt;
  return matrix::string_member(*room.latest_event, "event_id");
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void note_latest_echo(std::string_view owner, const std::string& room_id, std::optional<std::string> remote_latest,
                      const std::string& txn_id, const std::string& event_type, const matrix::Json& content,
                      int64_t now_ms, uint64_t session) {
  auto& e = echoes();
  std::lock_guard g(e.mu);
  if (e.owner != owner || e.session != session) {
    e.by_room.clear();
    e.owner = std::string(owner);
    e.session = session;
  }
  // A newer message replaces the room's echo whatever its state.
  e.by_room.insert_or_assign(room_id,
                             LatestEcho{txn_id, event_type, content, now_ms, EchoState::Sending, std::move(remote_latest)});
}

void note_latest_echo_state(std::string_view owner, const std::string& room_id, const std::string& txn_id,
                            EchoState state, std::optional<std::string> remote_latest, uint64_t session) {
  auto& e = echoes();
  std::lock_guard g(e.mu);
  if (e.owner != owner || e.session != session) return;
  auto it = e.by_room.find(room_id);
  // A late result for a message that has since been replaced carries another transaction id and
  // must not alter the newer echo.
  if (it == e.by_room.end() || it->second.txn_id != txn_id) return;
  it->second.state = state;
  // Only a failure moves the baseline. Say the echo was noted at $1 and $2 arrived during sending:
  // marked Failed with $2, it stands until $3 comes; marked Sent, it keeps $1 and is dropped at
  // the next read.
  if (state == EchoState::Failed) it->second.remote_latest = std::move(remote_latest);
}

std::optional<LatestEcho> latest_echo_of(std::string_view owner, const matrix::sync::RoomInfo& room) {
  auto& e = echoes();
  std::lock_guard g(e.mu);
  if (e.owner != owner || e.by_room.empty()) return std::nullopt;
  auto it = e.by_room.find(room.room_id);
  if (it == e.by_room.end()) return std::nullopt;
  // Two empty optionals compare equal, so in a room without a remote event the echo stands until
  // the first one arrives.
  if (it->second.state != EchoState::Sending && remote_latest_of(room) != it->second.remote_latest) {
    e.by_room.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void clear_latest_echoes() {
  auto& e = echoes();
  std::lock_guard g(e.mu);
  e.by_room.clear();
  e.owner.clear();
  e.session = 0;
}

namespace {

// The signed-in user, the client's nonce and the latest remote event of the room as the
// client's store has it.
struct EchoSession {
  std::string owner;
  uint64_t nonce = 0;
  std::optional<std::string> remote_latest;
};
std::optional<EchoSession> echo_session(app::AppState& state, const std::string& room_id) {
  auto in_slot = session::client_from_with_nonce(state);
  if (!in_slot) return std::nullopt;
  // The nonce and the client come from one lookup, so they belong to the same session.
  const auto& [nonce, client] = *in_slot;
  auto user = client->user_id();
  if (!user) return std::nullopt;
  EchoSession out{user->str(), nonce, std::nullopt};
  if (auto cs = existing_client_sync(client.get()))
    if (auto room = cs->rooms->room(room_id)) out.remote_latest = remote_latest_of(room->info());
  return out;
}

}  // namespace

void note_latest_echo(app::AppState& state, const std::string& room_id, const std::string& txn_id,
                      const std::string& event_type, const matrix::Json& content) {
  if (auto at = echo_session(state, room_id))
    note_latest_echo(at->owner, room_id, std::move(at->remote_latest), txn_id, event_type, content, now_ms(), at->nonce);
}

void note_latest_echo_state(app::AppState& state, const std::string& room_id, const std::string& txn_id,
                            EchoState echo_state) {
  if (auto at = echo_session(state, room_id))
    note_latest_echo_state(at->owner, room_id, txn_id, echo_state, std::move(at->remote_latest), at->nonce);
}

}  // namespace mvx::sync
