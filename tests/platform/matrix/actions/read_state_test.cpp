// Typing, receipts, read markers and room tags against the test homeserver; receipts and
// typing are checked where other clients see them, in the room's ephemeral events of /sync.
#include "actions_support.h"
#include "platform/matrix/account_actions.h"
#include "platform/matrix/receipts_actions.h"
#include "platform/matrix/tag_actions.h"

namespace mvx::matrix {
namespace {

using namespace tesths;

// Runs the typing, receipt, read marker and tag actions with signed-in test users and checks what
// the homeserver then reports. Receipts and typing have no getter here, so the tests look for them
// in a /sync answer through the two helpers, often as a different user from the one who acted.
// Markers and tags are read back with their own calls. Each test makes its own users and room
// first, and the action must have succeeded before the sync that looks for it.
class ReadStateTest : public ActionsTest {
 protected:
  // The room's ephemeral event of `type` in a fresh initial sync of `who`.
  Json ephemeral(const SignedIn& who, const RoomId& room, const std::string& type) {
    return ephemeral_in(sync(who), room, type);
  }
  // Walks rooms, join, the room id, ephemeral and events in turn. If a level is missing, `events`
  // stays null and the result is a null Json, so callers check is_object() before reading the
  // content. This form takes a finished sync answer, which lets a test reuse that answer for its
  // next_batch too.
  static Json ephemeral_in(const Json& s, const RoomId& room, const std::string& type) {
    const Json* events = nullptr;
    if (const Json* r = member(s, "rooms"))
      if (const Json* j = member(*r, "join"))
        if (const Json* rm = member(*j, room.str()))
          if (const Json* e = member(*rm, "ephemeral")) events = array_member(*e, "events");
    if (events)
      for (const Json& ev : *events)
        if (string_member(ev, "type") == type) return ev;
    return Json();
  }
};

TEST_F(ReadStateTest, ReceiptsPublicPrivateAndThreaded) {
  auto alice = user("rcpt_a");
  auto bob = user("rcpt_b");
  ASSERT_TRUE(alice.client && bob.client);
  RoomId room = room_with(alice, {&bob});
  // Each of the three receipts below goes to an event of its own, so its presence or absence in
  // the content can be told by event id alone.
  EventId first = text(alice, room, "one");
  EventId root = text(alice, room, "thread root");
  EventId in_thread = send(alice, room, "m.room.message",
                           {{"msgtype", "m.text"}, {"body", "reply"},
                            {"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", root.str()}}}});

  // Bob sends one receipt without a thread, one in the thread named by its root id, and one
  // private receipt on the main timeline. The thread reply must exist before its receipt can point
  // to it.
  ASSERT_TRUE(send_receipt(test_ctx(), *bob.client, room, first, ReceiptType::Read).ok());
  ASSERT_TRUE(send_receipt(test_ctx(), *bob.client, room, in_thread, ReceiptType::Read, root.str()).ok());
  ASSERT_TRUE(send_receipt(test_ctx(), *bob.client, room, root, ReceiptType::ReadPrivate, std::string(kMainTimeline)).ok());

  Json seen_by_alice = ephemeral(alice, room, "m.receipt");
  ASSERT_TRUE(seen_by_alice.is_object()) << "no receipts in alice's sync";
  const Json& content = seen_by_alice["content"];
  EXPECT_TRUE(content.contains(first.str()));
  // The server hands the thread id back inside the receipt, under event id, receipt type and user
  // id. Comparing it shows that the thread was sent along and not dropped.
  EXPECT_EQ(content[in_thread.str()]["m.read"][bob.user.user_id]["thread_id"], root.str());
  // The private receipt is only for bob's own devices.
  EXPECT_FALSE(content.contains(root.str()));
  // Finding the same receipt in Bob's own sync shows that it was stored, so its absence for Alice
  // is due to privacy and not to a lost request.
  Json seen_by_bob = ephemeral(bob, room, "m.receipt");
  ASSERT_TRUE(seen_by_bob.is_object());
  EXPECT_TRUE(seen_by_bob["content"][root.str()].contains("m.read.private"));

  // An empty thread id is not the same as no thread id: leaving the argument out sends an
  // unthreaded receipt, while an empty string is refused.
  Status empty_thread = send_receipt(test_ctx(), *bob.client, room, first, ReceiptType::Read, std::string());
  EXPECT_FALSE(empty_thread.ok());
}

TEST_F(ReadStateTest, ReadMarkersSetFullyReadAndReceipt) {
  auto alice = user("mark_a");
  ASSERT_TRUE(alice.client);
  RoomId room = room_with(alice);
  EventId a = text(alice, room, "a");
  EventId b = text(alice, room, "b");
  ASSERT_TRUE(set_read_markers(test_ctx(), *alice.client, room, {.fully_read = a, .read = b}).ok());
  auto fully_read = get_room_account_data(test_ctx(), *alice.client, room, "m.fully_read");
  ASSERT_TRUE(fully_read.ok()) << fully_read.error().message;
  ASSERT_TRUE(fully_read->has_value());
  // The result holds an optional, hence the two dereferences: the outer one for a successful call,
  // the inner one for account data that exists.
  EXPECT_EQ(string_member(**fully_read, "event_id"), a.str());
  // Setting no marker at all is an error rather than a request that does nothing.
  EXPECT_FALSE(set_read_markers(test_ctx(), *alice.client, room, {}).ok());
}

TEST_F(ReadStateTest, TypingIsSeenByOthersAndStops) {
  auto alice = user("type_a");
  auto bob = user("type_b");
  ASSERT_TRUE(alice.client && bob.client);
  RoomId room = room_with(alice, {&bob});
  // The 20 seconds leave room for Bob's sync to run before the typing notice expires by itself.
  ASSERT_TRUE(set_typing(test_ctx(), *alice.client, room, true, std::chrono::seconds(20)).ok());
  Json first = sync(bob);
  Json typing = ephemeral_in(first, room, "m.typing");
  ASSERT_TRUE(typing.is_object());
  EXPECT_EQ(typing["content"]["user_ids"], Json::array({alice.user.user_id}));
  ASSERT_TRUE(set_typing(test_ctx(), *alice.client, room, false).ok());
  // The stop arrives as the next change (an initial sync may be answered from the server's cache).
  typing = ephemeral_in(sync(bob, string_member(first, "next_batch").value_or(""), 5000), room, "m.typing");
  ASSERT_TRUE(typing.is_object());
  // A stop shows up as a typing event with an empty user list, not as a missing event, so the
  // is_object() check above must still pass.
  EXPECT_EQ(typing["content"]["user_ids"], Json::array());
}

TEST_F(ReadStateTest, TagsWithOrderAndUnusualNames) {
  auto alice = user("tag_a");
  ASSERT_TRUE(alice.client);
  RoomId room = room_with(alice);
  const std::string odd = "u.work/projects & more ?#%";  // one path segment, encoded as it is
  ASSERT_TRUE(put_room_tag(test_ctx(), *alice.client, room, kFavouriteTag, 0.25).ok());
  ASSERT_TRUE(put_room_tag(test_ctx(), *alice.client, room, odd).ok());
  auto tags = get_room_tags(test_ctx(), *alice.client, room);
  ASSERT_TRUE(tags.ok()) << tags.error().message;
  // The unusual name must come back exactly as it was put, including the slash, question mark and
  // percent sign.
  EXPECT_EQ(*tags, (std::vector<RoomTag>{{"m.favourite", 0.25}, {odd, std::nullopt}}));

  // Deletion has to encode the name in the same way as the put, or the tag would still be listed
  // afterwards.
  ASSERT_TRUE(delete_room_tag(test_ctx(), *alice.client, room, odd).ok());
  tags = get_room_tags(test_ctx(), *alice.client, room);
  ASSERT_TRUE(tags.ok());
  EXPECT_EQ(*tags, (std::vector<RoomTag>{{"m.favourite", 0.25}}));

  // Tag orders run from 0 to 1, so 1.5 is refused, and so is an empty tag name.
  EXPECT_FALSE(put_room_tag(test_ctx(), *alice.client, room, "m.lowpriority", 1.5).ok());
  EXPECT_FALSE(put_room_tag(test_ctx(), *alice.client, room, "").ok());
}

}  // namespace
}  // namespace mvx::matrix
