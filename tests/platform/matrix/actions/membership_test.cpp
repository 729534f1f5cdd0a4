// Kick, ban, unban and knock; the member lists and power levels, against the test homeserver.
#include "actions_support.h"
#include "platform/matrix/membership_actions.h"

namespace mvx::matrix {
namespace {

using namespace tesths;

// Membership changes are made through one user's client and then read back through the member
// lists, so each action is checked by its effect in the room as well as by its status. The steps
// within a test build on each other: a kick, ban or knock sets up the state that the later
// queries, invites and joins rely on. Refusals are checked by HTTP status where the server
// decides, and by error kind where the call fails before a request. The last test does the same
// round trip for the power levels.
class MembershipTest : public ActionsTest {};

// Looks for the member event whose state key is the user's ID. With no such event the result is
// nullopt, which the tests use to show that a filter left someone out.
std::optional<std::string> membership_of(const std::vector<Event>& members, const std::string& user) {
  for (const auto& ev : members)
    if (ev.state_key() == user) return string_member(ev.content(), "membership");
  return std::nullopt;
}

TEST_F(MembershipTest, KickBanUnbanAreSeenInTheMemberLists) {
  auto alice = user("mship_a");
  auto bob = user("mship_b");
  auto carol = user("mship_c");
  ASSERT_TRUE(alice.client && bob.client && carol.client);
  RoomId room = room_with(alice, {&bob, &carol});
  UserId bob_id = *UserId::parse(bob.user.user_id);
  UserId carol_id = *UserId::parse(carol.user.user_id);
  auto ctx = test_ctx();

  auto joined = get_joined_members(ctx, *alice.client, room);
  ASSERT_TRUE(joined.ok()) << joined.error().message;
  // The room's creator and the two invited users, all joined by room_with.
  ASSERT_EQ(joined->size(), 3u);
  // Strictly less, so the list must be sorted by user ID and free of duplicates.
  for (size_t i = 1; i < joined->size(); ++i) EXPECT_LT((*joined)[i - 1].user_id, (*joined)[i].user_id);

  ASSERT_TRUE(kick_user(ctx, *alice.client, room, bob_id, "kicked — reason kept").ok());
  ASSERT_TRUE(ban_user(ctx, *alice.client, room, carol_id, "banned").ok());

  // Without a filter the list also holds people who are no longer in the room, which is why bob
  // and carol can still be found in it.
  auto all = get_members(ctx, *alice.client, room);
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(membership_of(*all, bob.user.user_id), "leave");
  EXPECT_EQ(membership_of(*all, carol.user.user_id), "ban");
  for (const auto& ev : *all) {
    if (ev.state_key() == bob.user.user_id) {
      EXPECT_EQ(string_member(ev.content(), "reason"), "kicked — reason kept");
    }
  }

  // Only carol was banned; bob's kick is recorded as "leave" and must not match.
  auto banned = get_members(ctx, *alice.client, room, {.membership = Membership::Ban});
  ASSERT_TRUE(banned.ok());
  ASSERT_EQ(banned->size(), 1u);
  EXPECT_EQ((*banned)[0].state_key(), carol.user.user_id);

  auto not_left = get_members(ctx, *alice.client, room, {.not_membership = Membership::Leave});
  ASSERT_TRUE(not_left.ok());
  EXPECT_EQ(not_left->size(), 2u);  // alice joined, carol banned
  EXPECT_EQ(membership_of(*not_left, bob.user.user_id), std::nullopt);

  // A banned user cannot come back until unbanned.
  auto rejoin = join_room(ctx, *carol.client, room.str());
  ASSERT_FALSE(rejoin.ok());
  EXPECT_EQ(rejoin.error().http_status, 403);
  // Lifting the ban only takes carol back to "leave". The room is private, so she also needs an
  // invite before she can join, and the invite has to follow the unban.
  ASSERT_TRUE(unban_user(ctx, *alice.client, room, carol_id).ok());
  ASSERT_TRUE(invite_user(ctx, *alice.client, room, carol_id).ok());
  EXPECT_TRUE(join_room(ctx, *carol.client, room.str()).ok());

  // Only the room's moderators may kick.
  Status refused = kick_user(ctx, *carol.client, room, *UserId::parse(alice.user.user_id));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().http_status, 403);
  EXPECT_EQ(refused.error().errcode, "M_FORBIDDEN");
}

TEST_F(MembershipTest, KnockOnAKnockableRoomThenGetInvited) {
  auto alice = user("knock_a");
  auto bob = user("knock_b");
  ASSERT_TRUE(alice.client && bob.client);
  CreateRoomOptions opts;
  // The initial state sets the join rule to knock, in place of the one that the preset would give.
  opts.initial_state.push_back({"m.room.join_rules", "", Json{{"join_rule", "knock"}}});
  auto room = create_room(test_ctx(), *alice.client, opts);
  ASSERT_TRUE(room.ok()) << room.error().message;

  // The last argument names the server through which the room can be reached.
  auto knocked = knock_room(test_ctx(), *bob.client, room->str(), "let me in", {m_hs.server_name});
  ASSERT_TRUE(knocked.ok()) << knocked.error().message;
  EXPECT_EQ(*knocked, *room);

  auto knocks = get_members(test_ctx(), *alice.client, *room, {.membership = Membership::Knock});
  ASSERT_TRUE(knocks.ok()) << knocks.error().message;
  ASSERT_EQ(knocks->size(), 1u);
  EXPECT_EQ((*knocks)[0].state_key(), bob.user.user_id);
  EXPECT_EQ(string_member((*knocks)[0].content(), "reason"), "let me in");

  // The knock alone doesn't let bob in; it is alice's invite that makes the join succeed.
  ASSERT_TRUE(invite_user(test_ctx(), *alice.client, *room, *UserId::parse(bob.user.user_id)).ok());
  EXPECT_TRUE(join_room(test_ctx(), *bob.client, room->str()).ok());

  // An invite-only room refuses knocks; a malformed target never reaches the server.
  RoomId closed = room_with(alice);
  auto refused = knock_room(test_ctx(), *bob.client, closed.str());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().http_status, 403);
  EXPECT_EQ(knock_room(test_ctx(), *bob.client, "no-sigil").error().kind, ErrorKind::Parse);
}

TEST_F(MembershipTest, PowerLevelsAreReadAsContent) {
  auto alice = user("pl_a");
  ASSERT_TRUE(alice.client);
  RoomId room = room_with(alice);
  auto pl = get_power_levels(test_ctx(), *alice.client, room);
  ASSERT_TRUE(pl.ok()) << pl.error().message;
  // There are two layers: the call can succeed and still hold no power levels. Hence this second
  // check before the double dereference below.
  ASSERT_TRUE(pl->has_value());
  EXPECT_EQ(int_member(**pl, "ban"), 50);
  // A state event replaces the whole content, so the edit is made on a full copy. Sending just the
  // new user would drop alice's own level and the other settings.
  Json content = **pl;
  content["users"]["@someone:example.org"] = 42;
  ASSERT_TRUE(send_state_event(test_ctx(), *alice.client, room, "m.room.power_levels", "", content).ok());
  // Read again from the server, so the check covers what was stored and not the local copy.
  pl = get_power_levels(test_ctx(), *alice.client, room);
  ASSERT_TRUE(pl.ok() && pl->has_value());
  EXPECT_EQ((**pl)["users"]["@someone:example.org"], 42);
}

}  // namespace
}  // namespace mvx::matrix
