// The saved-messages room memo: what this process remembers about the user's "Избранное"
// room for the current session, shared by the room list, the resolution, saving and
// forwarding.
//
//   auto room = saved::with_saved_memo(nonce, [](SavedRoomMemo& m) { return saved::memo_room(m); });
//   saved::with_saved_memo(nonce, [&](SavedRoomMemo& m) { saved::saved_memo_set_room(m, id); });
//   bool hidden = saved::with_saved_memo(nonce, [&](SavedRoomMemo& m) { return saved::saved_is_not(m, id, now); });
//
// The memo belongs to one client nonce. An operation under a higher nonce wipes it first (a new
// sign-in or a rebuilt client forgets the old session); one under a lower nonce works on a
// fresh throw-away memo, so a call still running for an old session reads nothing and changes
// nothing. The operations take the instant they judge ages by, so the caller reads the clock
// once, outside the lock; ages count whole seconds (119.9 s is less than 120 s).
//
// The room list needs only the pointer and the memo's room (saved_row_room); it never verifies
// the room. Everything that writes into or deletes from the room asks the verdicts first
// (saved/verdict.h).
//
// Threads: one blocking mutex over the memo, held for the operation only; operations never wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/matrix/sync/room_store.h"

namespace mvx::saved {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// The account-data type of the pointer and the creation-content key of the marker.
inline constexpr std::string_view kSavedRoomPointerType = "raveda.quorvel.saved_room";
inline constexpr std::string_view kSavedMarkerKey = "raveda.quorvel.saved";

struct SavedRoomMemo {
  std::optional<std::string> room{};
  std::optional<std::pair<std::string, MonoTime>> verified{};  // set right after this process created it
  std::optional<MonoTime> room_set_at{};
  std::optional<MonoTime> create_started_at{};
  std::optional<MonoTime> empty_scan_at{};
  std::map<std::string, MonoTime, std::less<>> not_saved{};
  std::map<std::string, MonoTime, std::less<>> denials{};  // first refusal of a joined room's state
  uint64_t session = 0;
};

namespace detail {
struct MemoCell {
  std::mutex mu;
  SavedRoomMemo memo;
};
MemoCell& memo_cell();
}  // namespace detail

// Runs op on the memo of `session` (see the opening comment) and answers its result.
template <class F>
decltype(auto) with_saved_memo(uint64_t session, F&& op) {
  auto& cell = detail::memo_cell();
  std::lock_guard lock(cell.mu);
  if (cell.memo.session < session) cell.memo = SavedRoomMemo{.session = session};
  if (cell.memo.session > session) {
    SavedRoomMemo scratch{.session = session};
    return op(scratch);
  }
  return op(cell.memo);
}

// Whole seconds from `since` to `now` (never negative).
int64_t whole_seconds(MonoTime since, MonoTime now);

// ---- operations (call them inside with_saved_memo) ----
std::optional<std::string> memo_room(const SavedRoomMemo& m);
void saved_memo_set_room(SavedRoomMemo& m, std::string room, MonoTime now);
void saved_memo_drop_room(SavedRoomMemo& m, std::string_view room);
void memo_remember_created(SavedRoomMemo& m, std::string room, MonoTime now);
bool memo_recently_created(const SavedRoomMemo& m, std::string_view room, MonoTime now);  // < 30 s
void memo_create_started(SavedRoomMemo& m, MonoTime now);
void memo_create_failed(SavedRoomMemo& m);
bool memo_create_in_progress(const SavedRoomMemo& m, MonoTime now);  // < 120 s
void memo_empty_scan(SavedRoomMemo& m, MonoTime now);
bool memo_empty_scan_fresh(const SavedRoomMemo& m, MonoTime now);  // < 60 s
void saved_mark_not(SavedRoomMemo& m, std::string room, MonoTime now);
// Drops not-saved entries 600 s old or older, then answers whether room is still one.
bool saved_is_not(SavedRoomMemo& m, std::string_view room, MonoTime now);
// Notes a refusal of a joined room's state (an entry older than 600 s starts over); true once
// the refusals have lasted 120 s.
bool saved_note_server_known_denial(SavedRoomMemo& m, std::string_view room, MonoTime now);
void saved_clear_server_known_denial(SavedRoomMemo& m, std::string_view room);
// The memo's room and whether it was set less than 600 s ago (the memo half of saved_read_trust).
std::pair<std::optional<std::string>, bool> memo_room_fresh(const SavedRoomMemo& m, MonoTime now);

// Shorthand: the memo's room under `session`.
std::optional<std::string> memo_room(uint64_t session);

// ---- the room list's reading ----
// "room_id" of the pointer in the local account data when it is a text (an empty text as it is).
std::optional<std::string> saved_room_pointer_from_store(const matrix::sync::RoomStore& rooms);
// The pointer when it is a non-empty text, else the memo's room when non-empty, else none.
std::optional<std::string> saved_row_room(const std::optional<std::string>& pointer,
                                          const std::optional<std::string>& memo);
// The room the list marks as saved for the session `session`: saved_row_room of the store's
// pointer and the memo's room (what the composition root installs as the room list's hook).
std::optional<std::string> list_saved_room(const matrix::sync::RoomStore& rooms, uint64_t session);

}  // namespace mvx::saved
