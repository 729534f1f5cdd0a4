/*
 * Keeps the process-wide memory of the saved room and answers questions about how old its entries
 * are. Operations on a SavedRoomMemo take no lock themselves and rely on with_saved_memo holding
 * it; the session-taking functions at the end take it on their own. Entries expire by comparison
 * with the caller's `now`, with no timer, so an outdated one may stay stored while no longer
 * counting.
 */
#include "saved/saved_memo.h"

#include "platform/matrix/json_util.h"

namespace mvx::saved {

namespace detail {
MemoCell& memo_cell() {
  static MemoCell* cell = new MemoCell();  // never destroyed: tasks may outlive static teardown
  return *cell;
}
}  // namespace detail

// Fractions are cut off, so 29.9 s counts as 29 and still passes a "< 30" test, while 30.0 s does
// not.
int64_t whole_seconds(MonoTime since, MonoTime now) {
  if (now <= since) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

namespace {
// An instant that was never set is not young, so the answer is false.
bool younger_than(const std::optional<MonoTime>& at, MonoTime now, int64_t seconds) {
  return at && whole_seconds(*at, now) < seconds;
}
}  // namespace

std::optional<std::string> memo_room(const SavedRoomMemo& m) { return m.room; }

void saved_memo_set_room(SavedRoomMemo& m, std::string room, MonoTime now) {
  m.room = std::move(room);
  m.room_set_at = now;
}

void saved_memo_drop_room(SavedRoomMemo& m, std::string_view room) {
  // Drops the room only if it is still the one named, so a late caller cannot erase a different
  // room set meanwhile.
  if (m.room && *m.room == room) {
    m.room.reset();
    m.room_set_at.reset();
  }
}

void memo_remember_created(SavedRoomMemo& m, std::string room, MonoTime now) {
  // `room` is copied here because it is moved from two lines below; swapping the lines would store
  // an empty name.
  m.verified = std::make_pair(room, now);
  m.create_started_at.reset();
  m.room = std::move(room);
}

bool memo_recently_created(const SavedRoomMemo& m, std::string_view room, MonoTime now) {
  return m.verified && m.verified->first == room && whole_seconds(m.verified->second, now) < 30;
}

void memo_create_started(SavedRoomMemo& m, MonoTime now) { m.create_started_at = now; }
void memo_create_failed(SavedRoomMemo& m) { m.create_started_at.reset(); }
// The 120 s limit keeps a creation that reported neither success nor failure from counting as
// running forever.
bool memo_create_in_progress(const SavedRoomMemo& m, MonoTime now) {
  return younger_than(m.create_started_at, now, 120);
}
void memo_empty_scan(SavedRoomMemo& m, MonoTime now) { m.empty_scan_at = now; }
bool memo_empty_scan_fresh(const SavedRoomMemo& m, MonoTime now) { return younger_than(m.empty_scan_at, now, 60); }

// Marking a room again overwrites its instant, so its 600 s start over.
void saved_mark_not(SavedRoomMemo& m, std::string room, MonoTime now) { m.not_saved[std::move(room)] = now; }

bool saved_is_not(SavedRoomMemo& m, std::string_view room, MonoTime now) {
  std::erase_if(m.not_saved, [&](const auto& e) { return whole_seconds(e.second, now) >= 600; });
  return m.not_saved.find(room) != m.not_saved.end();
}

// Repeated refusals keep the first instant. With the first at 0 s, one at 119 s gives false, at
// 120 s and up to 600 s true; at 601 s the entry is replaced and the answer is false again.
bool saved_note_server_known_denial(SavedRoomMemo& m, std::string_view room, MonoTime now) {
  auto it = m.denials.find(room);
  // Older than 600 s: more than 600 whole seconds, or 600 and a fraction.
  if (it != m.denials.end() && now > it->second && now - it->second > std::chrono::seconds(600)) {
    m.denials.erase(it);
    it = m.denials.end();
  }
  if (it == m.denials.end()) it = m.denials.emplace(std::string(room), now).first;
  return now >= it->second && now - it->second >= std::chrono::seconds(120);
}

void saved_clear_server_known_denial(SavedRoomMemo& m, std::string_view room) {
  auto it = m.denials.find(room);
  if (it != m.denials.end()) m.denials.erase(it);
}

std::pair<std::optional<std::string>, bool> memo_room_fresh(const SavedRoomMemo& m, MonoTime now) {
  return {m.room, younger_than(m.room_set_at, now, 600)};
}

// Takes the memo's mutex, which is not recursive: calling this overload inside a with_saved_memo
// operation would deadlock. Use the one taking the memo there.
std::optional<std::string> memo_room(uint64_t session) {
  return with_saved_memo(session, [](SavedRoomMemo& m) { return memo_room(m); });
}

std::optional<std::string> saved_room_pointer_from_store(const matrix::sync::RoomStore& rooms) {
  auto content = rooms.global_account_data(kSavedRoomPointerType);
  if (!content) return std::nullopt;
  return matrix::string_member(*content, "room_id");
}

std::optional<std::string> saved_row_room(const std::optional<std::string>& pointer,
                                          const std::optional<std::string>& memo) {
  // An empty pointer counts as no pointer and lets the memo's room through.
  if (pointer && !pointer->empty()) return pointer;
  if (memo && !memo->empty()) return memo;
  return std::nullopt;
}

std::optional<std::string> list_saved_room(const matrix::sync::RoomStore& rooms, uint64_t session) {
  return saved_row_room(saved_room_pointer_from_store(rooms), memo_room(session));
}

}  // namespace mvx::saved
