// The proofs the saved room rests on: the creation marker, the member list, the message proof,
// and what the local store alone can tell (the room list's trust and the not-solo text).
#include <gtest/gtest.h>

#include "saved/resolve.h"
#include "saved/verdict.h"
#include "sync/roomlist/roomlist_fixture.h"

namespace mvx::saved {
namespace {

using J = matrix::Json;
using sync::testing::Fixture;
using sync::testing::RoomSpec;
using sync::testing::rid;
using sync::testing::state_ev;
using sync::testing::uid;

const std::string kMe = "@me:x";

// The marker counts when it is the boolean true and the sender is the user. The timestamp is
// judged apart from that: a negative one is kept, while 9223372036854775808, one past the largest
// int64_t, and the fraction 1.5 both become 0 and leave the marker valid.
TEST(SavedVerdict, CreationMarker) {
  struct Case {
    J event;
    bool mine;
    int64_t ts;
  } cases[] = {
      {{{"sender", kMe}, {"content", {{"raveda.quorvel.saved", true}}}, {"origin_server_ts", 5}}, true, 5},
      {{{"sender", kMe}, {"content", {{"raveda.quorvel.saved", "true"}}}}, false, 0},
      {{{"sender", kMe}, {"content", {{"raveda.quorvel.saved", 1}}}}, false, 0},
      {{{"sender", "@eve:x"}, {"content", {{"raveda.quorvel.saved", true}}}}, false, 0},
      {{{"sender", kMe}, {"content", {{"raveda.quorvel.saved", true}}}, {"origin_server_ts", -7}}, true, -7},
      {{{"sender", kMe}, {"content", {{"raveda.quorvel.saved", true}}}, {"origin_server_ts", 9223372036854775808ull}},
       true, 0},
      {{{"sender", kMe}, {"content", {{"raveda.quorvel.saved", true}}}, {"origin_server_ts", 1.5}}, true, 0},
  };
  for (const auto& c : cases) {
    auto m = saved_marker_of_create(c.event, kMe);
    EXPECT_EQ(m.mine, c.mine) << c.event.dump();
    EXPECT_EQ(m.created_ts, c.ts) << c.event.dump();
  }
}

// Builds just the two parts the cases vary, the member's id as state_key and the membership.
J mem(const std::string& user, const std::string& membership) {
  return {{"state_key", user}, {"content", {{"membership", membership}}}};
}

// The user must be joined, whoever else is listed. Bans and leaves of others are ignored, while a
// knock or an invite already counts as another person. One event without a state_key fails the
// whole list instead of being skipped, since it could hide a member.
TEST(SavedVerdict, MemberList) {
  struct Case {
    J chunk;
    std::optional<SoloCheck> want;  // none: a failure
  } cases[] = {
      {J::array(), SoloCheck::NotJoined},
      {J::array({mem(kMe, "join")}), SoloCheck::Solo},
      {J::array({mem(kMe, "invite")}), SoloCheck::NotJoined},
      {J::array({mem(kMe, "join"), mem("@b:x", "ban"), mem("@c:x", "leave")}), SoloCheck::Solo},
      {J::array({mem(kMe, "join"), mem("@b:x", "knock")}), SoloCheck::Others},
      {J::array({mem(kMe, "join"), mem("@b:x", "invite")}), SoloCheck::Others},
      {J::array({mem(kMe, "join"), mem(kMe, "leave")}), SoloCheck::NotJoined},  // the later event counts
      {J::array({mem(kMe, "join"), J{{"content", {{"membership", "join"}}}}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = saved_solo_from_members(c.chunk, kMe);
    if (!c.want) {
      // Fatal, so that error() below is read on a failed result and never on a success.
      ASSERT_FALSE(r.ok()) << c.chunk.dump();
      EXPECT_EQ(r.error().message, "событие членства без state_key");
    } else {
      ASSERT_TRUE(r.ok()) << c.chunk.dump();
      EXPECT_EQ(*r, *c.want) << c.chunk.dump();
    }
  }
}

// A missing sender gives Unknown, as the event may still be the user's, whereas a missing or
// non-string type gives Refused even when the sender is the user. A reaction is refused by its
// type alone.
TEST(SavedVerdict, MessageProof) {
  struct Case {
    J event;
    EventProof want;
  } cases[] = {
      {{{"type", "m.room.message"}, {"sender", kMe}}, EventProof::Proven},
      {{{"type", "m.room.encrypted"}, {"sender", kMe}}, EventProof::Proven},
      {{{"type", "m.sticker"}, {"sender", "@eve:x"}}, EventProof::Refused},
      {{{"type", "m.reaction"}, {"sender", kMe}}, EventProof::Refused},
      {{{"type", "m.room.message"}}, EventProof::Unknown},
      // Only an event that says what it is can be proven.
      {{{"sender", kMe}}, EventProof::Refused},
      {{{"type", 5}, {"sender", kMe}}, EventProof::Refused},
  };
  for (const auto& c : cases) EXPECT_EQ(saved_event_proof(kMe, c.event), c.want) << c.event.dump();
}

TEST(SavedVerdict, LocalStoreReadings) {
  Fixture f(uid("me"));
  // The stray spaces and the line break in the name are deliberate: the message expected below
  // shows it trimmed and on one line.
  RoomSpec solo{.id = rid("solo"), .joined = {uid("me")}, .name = std::string("  Мои\nзаметки ")};
  solo.extra_state = {state_ev("m.room.create", "", {{"raveda.quorvel.saved", true}}, uid("me"))};
  RoomSpec pair{.id = rid("pair"), .joined = {uid("me"), uid("bob")}};
  RoomSpec foreign{.id = rid("foreign"), .joined = {uid("me")}};
  // The event is sent by the user and carries the marker, but its content names another creator,
  // and that is enough to make the room not the user's.
  foreign.extra_state = {state_ev("m.room.create", "", {{"raveda.quorvel.saved", true}, {"creator", uid("eve")}},
                                  uid("me"))};
  f.apply({solo, pair, foreign});

  EXPECT_EQ(saved_marker_from_store(f.room(rid("solo")), uid("me")), StoreMarker::Mine);
  EXPECT_EQ(saved_marker_from_store(f.room(rid("pair")), uid("me")), StoreMarker::NotMine);
  EXPECT_EQ(saved_marker_from_store(f.room(rid("foreign")), uid("me")), StoreMarker::NotMine);

  EXPECT_EQ(saved_not_solo_msg(f.rooms.get(), rid("solo")),
            "В комнате „Мои заметки“ (ваше „Избранное“) есть другой участник или приглашённый. Удалите его из этой "
            "комнаты — сохранять туда сейчас небезопасно");
  // This room was given no name, and the text falls back to the wording without one.
  EXPECT_EQ(saved_not_solo_msg(f.rooms.get(), rid("pair")),
            "В „Избранном“ есть другой участник или приглашённый. Удалите его из этой комнаты — сохранять туда "
            "сейчас небезопасно");

  // The memo's room is trusted only while the store shows the user alone in it.
  const uint64_t session = 1000;
  // Session 1000 is higher than those the memo tests use, 8 at most; a lower number than the
  // memo's current session would have its writes lost. The real clock is used because
  // saved_read_trust takes no time argument.
  with_saved_memo(session, [&](SavedRoomMemo& m) { saved_memo_set_room(m, rid("solo"), MonoClock::now()); });
  EXPECT_TRUE(saved_read_trust(f.rooms.get(), session, rid("solo")));
  EXPECT_FALSE(saved_read_trust(f.rooms.get(), session, rid("pair")));  // not the memo's room
  // Pointing the memo at the pair room removes the mismatch, so the refusal that follows comes
  // from the second member.
  with_saved_memo(session, [&](SavedRoomMemo& m) { saved_memo_set_room(m, rid("pair"), MonoClock::now()); });
  EXPECT_FALSE(saved_read_trust(f.rooms.get(), session, rid("pair")));  // two members
  solo.extra_state.push_back(sync::testing::member_ev(uid("bob"), "invite"));
  // The memo goes back to the solo room, which was trusted above, so that the new invitation is
  // what changes the answer.
  with_saved_memo(session, [&](SavedRoomMemo& m) { saved_memo_set_room(m, rid("solo"), MonoClock::now()); });
  auto answer = sync::testing::sync_answer({solo});
  // The invitation is stated in the room's summary as well as in the member event added above.
  answer["rooms"][rid("solo")]["invited_count"] = 1;
  f.apply(answer);
  EXPECT_FALSE(saved_read_trust(f.rooms.get(), session, rid("solo")));  // an invitee
}

// Entries hold the room id, the creation time and the time of the latest event. In the second case
// -3 beats 5, which an unsigned comparison would reverse. In the third, "!a:x" precedes "!ab:x"
// because ':' (0x3A) sorts below 'b' (0x62), and it is listed second, so input order does not
// decide.
TEST(SavedResolve, PickRule) {
  struct Case {
    std::vector<MineEntry> entries;
    std::string want;
  } cases[] = {
      {{{"!a:x", 1, 10}, {"!b:x", 1, 20}}, "!b:x"},                  // newest latest event
      {{{"!a:x", 5, 20}, {"!b:x", -3, 20}}, "!b:x"},                 // then the oldest creation (signed)
      {{{"!ab:x", 1, 0}, {"!a:x", 1, 0}, {"!b:x", 1, 0}}, "!a:x"},  // then the smallest id, bytewise
  };
  for (const auto& c : cases) EXPECT_EQ(pick_saved_room(c.entries), c.want);
}

// Repeated calls for one session share a flight while it is held. Flights of older sessions are
// removed during a later call, not at the moment their last holder lets go.
TEST(SavedResolve, FlightsOfOlderSessionsGoWhenFree) {
  auto held = saved_room_flight(501);
  auto again = saved_room_flight(501);
  EXPECT_EQ(held, again);
  // Both pointers have to be released, since either one alone would keep flight 501 held.
  held.reset();
  again.reset();
  auto older_held = saved_room_flight(502);  // 501 is free and goes
  const size_t before = saved_room_flight_count();
  (void)saved_room_flight(503);  // 502 is held and stays
  // The result for 503 was dropped at once, yet its entry still counts beside the held 502.
  EXPECT_EQ(saved_room_flight_count(), before + 1);
  older_held.reset();
  (void)saved_room_flight(504);  // 502 and 503 are free now
  // The call for 504 removed two entries and added its own: if the count before was 1, it went to
  // 2 and is now 1 again.
  EXPECT_EQ(saved_room_flight_count(), before);
}

}  // namespace
}  // namespace mvx::saved
