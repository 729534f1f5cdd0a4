// The saved-room memo: whose session it belongs to, and the ages its notes expire at.
#include <gtest/gtest.h>

#include "saved/saved_memo.h"

namespace mvx::saved {
namespace {

using namespace std::chrono_literals;

const MonoTime t0 = MonoClock::now();

TEST(SavedMemo, BelongsToOneSession) {
  with_saved_memo(7, [](SavedRoomMemo& m) { saved_memo_set_room(m, "!a:x", t0); });
  // An older session reads a fresh memo and its writes are lost.
  EXPECT_EQ(memo_room(5), std::nullopt);
  with_saved_memo(5, [](SavedRoomMemo& m) { saved_memo_set_room(m, "!old:x", t0); });
  EXPECT_EQ(memo_room(7), "!a:x");
  // A newer one wipes it.
  EXPECT_EQ(memo_room(8), std::nullopt);
  EXPECT_EQ(memo_room(7), std::nullopt);
}

TEST(SavedMemo, RoomSetDropAndCreation) {
  SavedRoomMemo m;
  saved_memo_set_room(m, "!a:x", t0);
  saved_memo_drop_room(m, "!b:x");  // another room: nothing happens
  EXPECT_EQ(memo_room(m), "!a:x");
  saved_memo_drop_room(m, "!a:x");
  EXPECT_EQ(memo_room(m), std::nullopt);
  EXPECT_FALSE(m.room_set_at);

  memo_create_started(m, t0);
  memo_remember_created(m, "!c:x", t0);
  EXPECT_FALSE(m.create_started_at);  // a finished creation is no longer in progress
  EXPECT_EQ(memo_room(m), "!c:x");
  EXPECT_FALSE(m.room_set_at);  // left for saved_memo_set_room
  EXPECT_TRUE(memo_recently_created(m, "!c:x", t0 + 29s + 900ms));
  EXPECT_FALSE(memo_recently_created(m, "!c:x", t0 + 30s));
  EXPECT_FALSE(memo_recently_created(m, "!d:x", t0));
  saved_memo_drop_room(m, "!c:x");
  EXPECT_TRUE(m.verified);  // the creation note outlives the room
}

TEST(SavedMemo, AgesOfTheNotes) {
  SavedRoomMemo m;
  memo_create_started(m, t0);
  EXPECT_TRUE(memo_create_in_progress(m, t0 + 119s + 900ms));
  EXPECT_FALSE(memo_create_in_progress(m, t0 + 120s));
  memo_create_failed(m);
  EXPECT_FALSE(memo_create_in_progress(m, t0));

  memo_empty_scan(m, t0);
  EXPECT_TRUE(memo_empty_scan_fresh(m, t0 + 59s));
  EXPECT_FALSE(memo_empty_scan_fresh(m, t0 + 60s));

  saved_mark_not(m, "!n:x", t0);
  EXPECT_TRUE(saved_is_not(m, "!n:x", t0 + 599s));
  EXPECT_FALSE(saved_is_not(m, "!n:x", t0 + 600s));
  EXPECT_TRUE(m.not_saved.empty());  // expired entries are removed
  saved_mark_not(m, "!n:x", t0);
  saved_mark_not(m, "!n:x", t0 + 500s);  // a new marking restarts the 600 s
  EXPECT_TRUE(saved_is_not(m, "!n:x", t0 + 1000s));

  saved_memo_set_room(m, "!r:x", t0);
  EXPECT_TRUE(memo_room_fresh(m, t0 + 599s).second);
  EXPECT_FALSE(memo_room_fresh(m, t0 + 600s).second);
}

TEST(SavedMemo, DenialWindows) {
  SavedRoomMemo m;
  EXPECT_FALSE(saved_note_server_known_denial(m, "!d:x", t0));
  EXPECT_FALSE(saved_note_server_known_denial(m, "!d:x", t0 + 119s));
  EXPECT_TRUE(saved_note_server_known_denial(m, "!d:x", t0 + 120s));
  EXPECT_TRUE(saved_note_server_known_denial(m, "!d:x", t0 + 600s));  // exactly 600 s: still the first window
  // More than 600 s after the first denial a new two-minute window starts.
  EXPECT_FALSE(saved_note_server_known_denial(m, "!d:x", t0 + 601s));
  EXPECT_TRUE(saved_note_server_known_denial(m, "!d:x", t0 + 721s));
  saved_clear_server_known_denial(m, "!d:x");
  EXPECT_FALSE(saved_note_server_known_denial(m, "!d:x", t0 + 800s));
}

}  // namespace
}  // namespace mvx::saved
