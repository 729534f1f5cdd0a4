// The child list of a space and the space_children rows.
#include "sync/space_children.h"

#include <gtest/gtest.h>

#include "forum_test_support.h"
#include "sync/people.h"

namespace mvx::sync {
namespace {

using namespace testing;

// Timestamps rise with the index: from_bob(5) gives m0 to m4 at 100 to 104.
std::vector<J> from_bob(int n) {
  std::vector<J> out;
  for (int i = 0; i < n; ++i) out.push_back(text_msg(kBob, "m" + std::to_string(i), 100 + i));
  return out;
}

// What counts is that "via" is present, not what it holds: null and an empty array are kept, while
// an empty object drops !c. The event with an empty state key goes despite its filled "via".
// "garbage" stays, since ids are not validated at this step. The result comes back sorted by state
// key, although !b was seeded before !a.
TEST(SpaceChildIds, KeepsEventsWithViaAndANonEmptyStateKeyInStoreOrder) {
  StoreFixture store;
  store.apply({joined("!s:hs.test",
                      {child("!b:hs.test"), child("!a:hs.test", J{{"via", nullptr}}), child("!c:hs.test", J::object()),
                       child("!d:hs.test", J{{"via", J::array()}}), child("garbage"),
                       state("m.space.child", "", J{{"via", J::array({"x"})}})},
                      {}, true)});
  auto space = store.rooms->room("!s:hs.test");
  ASSERT_TRUE(space);
  EXPECT_EQ(space_child_ids(space->info()), (std::vector<std::string>{"!a:hs.test", "!b:hs.test", "!d:hs.test", "garbage"}));
}

TEST(SpaceChildren, KnownChildrenAsRowsMostUnreadFirst) {
  // The cache is cleared by a free function and not through the store, so a new StoreFixture alone
  // would not reset it.
  room_source_cache_clear();
  StoreFixture store;
  store.apply({
      joined("!s:hs.test",
             {child("!c1:hs.test"), child("!c2:hs.test"), child("!c3:hs.test"), child("!c4left:hs.test"),
              child("!c5unknown:hs.test"), child("bad-id")},
             {}, true),
      joined("!c1:hs.test", {member(kBob), state("m.room.name", "", J{{"name", "One"}})}, from_bob(5)),
      joined("!c2:hs.test", {member(kBob), state("m.room.name", "", J{{"name", "Two"}})}),
      joined("!c3:hs.test", {member(kBob), state("m.room.name", "", J{{"name", "Three"}})}, from_bob(5)),
      RoomSeed{.id = "!c4left:hs.test", .state = {create(), member(kMe, "leave"), state("m.room.name", "", J{{"name", "Gone"}})}},
      joined("!plain:hs.test"),
  });
  // Checks the seed first: without five unread messages the sorting below would prove nothing.
  ASSERT_EQ(store.rooms->room("!c1:hs.test")->info().unread_messages, 5);

  auto r = space_children(*store.rooms, "!s:hs.test");
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::vector<std::string> ids;
  for (const auto& row : *r) ids.push_back(row["id"]);
  // !c1 and !c3 tie at 5 unread and keep their child order, ahead of !c2 with none. The room that
  // was left is still listed, while the child the store does not know and the malformed id are
  // dropped.
  EXPECT_EQ(ids, (std::vector<std::string>{"!c1:hs.test", "!c3:hs.test", "!c2:hs.test", "!c4left:hs.test"}));

  // The server counts nothing here: "notif" is the local count of bob's five messages.
  const Json& row = (*r)[0];
  // The whole row is compared as text, which fixes key order and shows that unset values appear as
  // null instead of being left out.
  EXPECT_EQ(row.dump(),
            R"({"id":"!c1:hs.test","name":"One","source":null,"unread":5,"notif":5,"mentions":0,"avatarUrl":null,)"
            R"("members":2,"kind":"room","pinned":false,"pinOrder":null,"archived":false,"isLive":true,)"
            R"("markedUnread":false,"folders":[],"dmUserId":null,"recency":null})");

  // A known room without children is a success with an empty list; only an id that does not
  // resolve to a room is an error.
  auto plain = space_children(*store.rooms, "!plain:hs.test");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->dump(), "[]");
  auto unknown = space_children(*store.rooms, "!nope:hs.test");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, kSpaceNotFound);
  EXPECT_FALSE(space_children(*store.rooms, "nope").ok());
}

// With events_default 50 and users_default 0, Bob's level of 0 is too low to post while kMe has
// 100, which makes this two-member room a channel. Having no m.room.name, it gets the generic
// channel name.
TEST(SpaceChildren, UnnamedTwoMemberChannelIsNamedByChannelRules) {
  room_source_cache_clear();
  StoreFixture store;
  store.apply({
      joined("!s:hs.test", {child("!ch:hs.test")}, {}, true),
      joined("!ch:hs.test", {member(kBob), state("m.room.power_levels", "", J{{"events_default", 50}, {"users_default", 0},
                                                                               {"users", J{{kMe, 100}}}})}),
  });
  auto r = space_children(*store.rooms, "!s:hs.test");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["name"], "Канал");
  EXPECT_EQ((*r)[0]["channelPair"], true);
  EXPECT_EQ((*r)[0]["channelUnnamed"], true);
  // The key is left out altogether here, not written as false.
  EXPECT_FALSE((*r)[0].contains("channelUnknown"));
}

}  // namespace
}  // namespace mvx::sync
