// Forum topics, previews and send verdicts over a room store fed with hand-made answers.
#include "sync/forum_topics.h"

#include <gtest/gtest.h>

#include "forum_test_support.h"
#include "sync/latest_echo.h"
#include "sync/people.h"

namespace mvx::sync {
namespace {

using namespace testing;

constexpr const char* kSpace = "!space:hs.test";
constexpr const char* kT1 = "!t1:hs.test";
constexpr const char* kT2 = "!t2:hs.test";
constexpr const char* kT3 = "!t3:hs.test";
constexpr const char* kT4 = "!t4:hs.test";
constexpr const char* kSubSpace = "!t5sub:hs.test";
constexpr const char* kInvited = "!t6inv:hs.test";
constexpr const char* kLeft = "!t7left:hs.test";
constexpr const char* kPlain = "!plain:hs.test";

// Repeats whole strings, so with a multi-byte letter n counts characters and not bytes. A count of
// zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class ForumTopics : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both caches live outside the store and would otherwise carry names and room sources over
    // from an earlier test.
    clear_sender_names_for_tests();
    room_source_cache_clear();
    std::vector<RoomSeed> rooms;
    // Eleven child entries, of which four survive. The via key has to be present but its value
    // does not matter: null and an empty list still count, an empty content does not. Also dropped
    // are the sub-space, the invited, left and unknown rooms, the malformed id and the empty state
    // key.
    rooms.push_back(joined(kSpace,
                           {child(kT1), child(kT2, J{{"via", nullptr}}), child(kT3, J{{"via", J::array()}}),
                            child(kT4), child("!t0removed:hs.test", J::object()), child(kSubSpace), child(kInvited),
                            child(kLeft), child("!unknown:hs.test"), child("not-a-room"),
                            state("m.space.child", "", J{{"via", J::array()}})},
                           {}, /*space=*/true));
    // The display name has spaces around it to show trimming. The body is 300 two-byte letters, so
    // a limit in bytes and one in characters would give different texts.
    rooms.push_back(joined(kT1, {state("m.room.name", "", J{{"name", "General"}}), member(kBob, "join", "  Bob B  ")},
                           {text_msg(kBob, repeat("я", 300), 3000, "$last1")}));
    RoomSeed t2 = joined(kT2, {}, {text_msg(kMe, "mine", 2000, "$last2")});
    // A pin without an order; kT3 below has one with order 0.5 and an unrelated tag beside it, so
    // pinned and pinOrder are checked separately.
    t2.tags = J{{"raveda.quorvel.forum_pin", J::object()}};
    rooms.push_back(t2);
    RoomSeed t3 = joined(kT3, {state("m.room.name", "", J{{"name", "   "}}), member(kCarol)},
                         {text_msg(kCarol, "hi", 1000, "$last3")});
    t3.tags = J{{"raveda.quorvel.forum_pin", J{{"order", 0.5}}}, {"u.other", J::object()}};
    rooms.push_back(t3);
    rooms.push_back(joined(kT4));
    rooms.push_back(joined(kSubSpace, {}, {}, /*space=*/true));
    rooms.push_back(RoomSeed{.id = kInvited, .state = {create(), member(kMe, "invite")}});
    rooms.push_back(RoomSeed{.id = kLeft, .state = {create(), member(kMe, "leave")}});
    rooms.push_back(joined(kPlain));
    store.apply(rooms);
  }

  StoreFixture store;
};

TEST_F(ForumTopics, ListsJoinedNonSpaceChildrenWithSummariesNamesAndPins) {
  auto r = forum_topics(*store.rooms, kSpace, kMe);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const Json& out = *r;
  EXPECT_EQ(out["spaceId"], kSpace);
  ASSERT_EQ(out["topics"].size(), 4u);
  std::vector<std::string> ids;
  for (const auto& t : out["topics"]) ids.push_back(t["roomId"]);
  EXPECT_EQ(ids, (std::vector<std::string>{kT1, kT2, kT3, kT4}));

  const Json& t1 = out["topics"][0];
  EXPECT_EQ(t1["name"], "General");
  EXPECT_EQ(t1["nameKnown"], true);
  // The 300 letters are cut to 240, which is 480 bytes in UTF-8.
  EXPECT_EQ(t1["last"]["text"], repeat("я", 240));  // characters, not bytes
  EXPECT_EQ(t1["last"]["senderName"], "Bob B");
  EXPECT_EQ(t1["last"]["isMine"], false);
  EXPECT_EQ(t1["last"]["eventId"], "$last1");
  EXPECT_EQ(t1["last"]["ts"], 3000);
  EXPECT_EQ(t1["pinned"], false);
  EXPECT_TRUE(t1["pinOrder"].is_null());

  const Json& t2 = out["topics"][1];
  EXPECT_EQ(t2["name"], "");
  EXPECT_EQ(t2["nameKnown"], false);
  EXPECT_EQ(t2["last"]["isMine"], true);
  // For my own message the name stays null and isMine carries the information instead.
  EXPECT_TRUE(t2["last"]["senderName"].is_null());
  EXPECT_EQ(t2["pinned"], true);
  EXPECT_TRUE(t2["pinOrder"].is_null());

  const Json& t3 = out["topics"][2];
  // The stored name is returned untouched even when it is only spaces. nameKnown is what tells a
  // caller whether the name can be shown.
  EXPECT_EQ(t3["name"], "   ");
  EXPECT_EQ(t3["nameKnown"], false);
  EXPECT_EQ(t3["last"]["senderName"], "carol");  // no display name: the localpart
  EXPECT_EQ(t3["pinned"], true);
  EXPECT_EQ(t3["pinOrder"], 0.5);

  // No latest event: every text field null, all keys present in order.
  EXPECT_EQ(out["topics"][3]["last"].dump(),
            R"({"type":null,"msgtype":null,"text":null,"sender":null,"senderName":null,"isMine":false,"ts":0,"eventId":null})");
  // Position 0 is the opening brace, so finding the key at 1 proves that roomId comes first.
  EXPECT_EQ(out["topics"][3].dump().find("\"roomId\""), 1u);
}

TEST_F(ForumTopics, SenderNamesAreCachedPerOwner) {
  ASSERT_TRUE(forum_topics(*store.rooms, kSpace, kMe).ok());
  // The counter keeps growing, so the checks compare differences and not absolute values.
  const uint64_t after_first = sender_member_lookups();
  ASSERT_TRUE(forum_topics(*store.rooms, kSpace, kMe).ok());
  EXPECT_EQ(sender_member_lookups(), after_first);  // name and absence both served from memory

  // The absence of carol's name lasts 60 s, bob's name 600 s.
  age_sender_name_for_tests(sender_name_key(kT3, kCarol), std::chrono::seconds(60));
  age_sender_name_for_tests(sender_name_key(kT1, kBob), std::chrono::seconds(599));
  ASSERT_TRUE(forum_topics(*store.rooms, kSpace, kMe).ok());
  // At 60 s carol's absence has expired and costs one lookup; bob's name at 599 s of 600 is still
  // served. That makes exactly one more.
  EXPECT_EQ(sender_member_lookups(), after_first + 1);

  // Another owner starts from an empty cache.
  EXPECT_EQ(cached_sender_name("@other:hs.test", sender_name_key(kT1, kBob)).kind, SenderNameLookup::Kind::Miss);
  remember_sender_name("@other:hs.test", "k", std::nullopt);
  // Storing a name for another owner has discarded what was held for kMe, so the cache serves one
  // owner at a time and names do not leak between accounts.
  EXPECT_EQ(cached_sender_name(kMe, sender_name_key(kT1, kBob)).kind, SenderNameLookup::Kind::Miss);
}

TEST_F(ForumTopics, Errors) {
  auto unknown = forum_topics(*store.rooms, "!nope:hs.test", kMe);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, kForumNotFound);
  auto plain = forum_topics(*store.rooms, kPlain, kMe);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message, kNotAForum);
  // A malformed id gets the parser's own message, which keeps it distinct from a well-formed id of
  // a room that is not there.
  auto bad = forum_topics(*store.rooms, "space", kMe);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, matrix::RoomId::parse("space").error().message);
}

TEST(ForumPreviews, NewestPreviewableTopicOfEachBridgedSpace) {
  clear_sender_names_for_tests();
  room_source_cache_clear();
  StoreFixture store;
  const char* bridged = "!b1:hs.test";
  const char* stalled = "!b2:hs.test";
  const J poll = ev("m.poll.start", J{{"body", "poll?"}}, kBob, 5000);
  // In the first bridged space p1 is newest at 5000 but is a poll, and p2 and p3 tie at 4000, so
  // the smaller id p2 wins. In the second, the poll in q1 is skipped and q2 has no event at all,
  // which ends the search before q3. That space therefore gives no preview.
  store.apply({
      joined(kSpace, {child(kT1)}, {}, true),  // not bridged: never previewed
      joined(bridged, {child("!p1:hs.test"), child("!p2:hs.test"), child("!p3:hs.test")}, {}, true),
      joined(stalled, {child("!q1:hs.test"), child("!q2:hs.test"), child("!q3:hs.test")}, {}, true),
      joined(kT1, {}, {text_msg(kBob, "unbridged", 9000)}),
      joined("!p1:hs.test", {}, {poll}),
      joined("!p2:hs.test", {state("m.room.name", "", J{{"name", "Topic two"}})}, {text_msg(kBob, "second", 4000)}),
      joined("!p3:hs.test", {}, {text_msg(kBob, "same time", 4000)}),
      joined("!q1:hs.test", {}, {poll}),
      joined("!q2:hs.test"),
      joined("!q3:hs.test", {}, {text_msg(kBob, "never reached", 0)}),
  });
  const auto now = std::chrono::steady_clock::now();
  // The seeded rooms carry no bridge state; these cache entries alone make the two spaces count as
  // bridged. kSpace gets none, so its message at 9000 is ignored although it is the newest of all.
  room_source_cache_put(bridged, "telegram", now);
  room_source_cache_put(stalled, "whatsapp", now);

  Json out = forum_previews(*store.rooms, kMe);
  ASSERT_EQ(out.size(), 1u) << out.dump();
  EXPECT_EQ(out[0]["spaceId"], bridged);
  EXPECT_EQ(out[0]["topicRoomId"], "!p2:hs.test");  // poll skipped; tie at 4000 broken by room id
  EXPECT_EQ(out[0]["topicName"], "Topic two");
  EXPECT_EQ(out[0]["last"]["text"], "second");
  // Previews leave the name null even for someone else's message, where forum_topics falls back to
  // the localpart.
  EXPECT_TRUE(out[0]["last"]["senderName"].is_null());
  room_source_cache_clear();
}

// What this device sends into a topic is its latest event while it is being sent, after it
// was sent until the server's copy comes, and after it failed until someone writes after it.
TEST(ForumEchoes, AMessageBeingSentSentOrFailedStandsForTheLatestEvent) {
  clear_sender_names_for_tests();
  clear_latest_echoes();
  room_source_cache_clear();
  StoreFixture store;
  const char* forum = "!b1:hs.test";
  const char* older = "!p1:hs.test";
  const char* topic = "!p2:hs.test";
  // Each call replaces the room with a fresh one-message answer, so the given message becomes its
  // latest event.
  auto topic_with = [&](const J& message) { store.apply({joined(topic, {member(kBob)}, {message})}); };
  store.apply({joined(forum, {child(older), child(topic)}, {}, true), joined(older, {}, {text_msg(kBob, "раньше", 4000)})});
  topic_with(text_msg(kBob, "давно", 3000, "$b1"));
  room_source_cache_put(forum, "telegram", std::chrono::steady_clock::now());
  // Anything but exactly one preview gives a null value, so the comparisons below fail instead of
  // indexing an empty list.
  auto preview = [&] {
    Json out = forum_previews(*store.rooms, kMe);
    return out.size() == 1 ? out[0] : Json();
  };
  // The topic stays at index 1 even when its echo at 9000 is newer than the other topic's 4000, so
  // the rows are not ordered by time.
  auto last = [&] { return (*forum_topics(*store.rooms, forum, kMe))["topics"][1]["last"]; };
  const J content{{"msgtype", "m.text"}, {"body", "в пути"}};

  // "$b1" is the room's latest event at the moment of sending; the echo remembers it to tell later
  // what arrived afterwards. Its time 9000 beats the 4000 of the other topic, which moves the
  // preview here.
  note_latest_echo(kMe, topic, "$b1", "txn1", "m.room.message", content, 9000);
  EXPECT_EQ(preview()["topicRoomId"], topic) << "the echo is the newest event of the forum";
  EXPECT_EQ(preview()["last"].dump(),
            R"({"type":"m.room.message","msgtype":"m.text","text":"в пути","sender":"@me:hs.test","senderName":null,"isMine":true,"ts":9000,"eventId":null})");
  EXPECT_EQ(last(), preview()["last"]) << "forum_topics fills no sender name for it";
  EXPECT_FALSE(latest_echo_of(kBob, store.rooms->room(topic)->info())) << "another user's summaries";

  // Being sent, it stands whatever arrives; sent, until the server's copy replaces it.
  topic_with(text_msg(kBob, "пока шло", 9100, "$b2"));
  // The message from bob is newer, 9100 against 9000, but an echo still being sent does not give
  // way to it.
  EXPECT_EQ(last()["text"], "в пути");
  note_latest_echo(kMe, topic, "$b2", "txn2", "m.room.message", content, 9200);
  note_latest_echo_state(kMe, topic, "txn2", EchoState::Sent, "$b2");
  // The latest event is still "$b2", the one recorded with the Sent state, so the echo stands and
  // has no event id yet.
  EXPECT_EQ(last()["eventId"], nullptr);
  topic_with(text_msg(kMe, "в пути", 9300, "$mine"));
  // The latest event is now "$mine" and no longer the recorded "$b2", so the real event takes over
  // from the echo.
  EXPECT_EQ(last()["eventId"], "$mine");
  EXPECT_EQ(last()["isMine"], true);

  // Failed, it stands (even over what came while it was being sent) until a newer message.
  note_latest_echo(kMe, topic, "$mine", "txn3", "m.room.message", J{{"msgtype", "m.text"}, {"body", "не ушло"}}, 9400);
  topic_with(text_msg(kBob, "тем временем", 9500, "$b3"));
  // Recording "$b3" as the latest event at the time of failure is what keeps the failed text
  // visible: "$b3" came before the failure and does not count as newer. Only "$b4" below does.
  note_latest_echo_state(kMe, topic, "txn3", EchoState::Failed, "$b3");
  note_latest_echo_state(kMe, topic, "txn-other", EchoState::Sent, "$b3");  // not this room's echo: no change
  EXPECT_EQ(last()["text"], "не ушло");
  // The preview uses the echo's own time, 9400, not the 9500 of the stored event that it covers.
  EXPECT_EQ(preview()["last"]["ts"], 9400);
  topic_with(text_msg(kBob, "после", 9600, "$b4"));
  EXPECT_EQ(last()["eventId"], "$b4");
  EXPECT_EQ(preview()["last"]["text"], "после");
  room_source_cache_clear();
}

TEST(ForumTopicsCanSend, VerdictsPerIdIncludingEncryptedTopics) {
  StoreFixture store;
  // Sending m.room.message needs 50 while everyone has 0, so the verdict is denied.
  const J muted = state("m.room.power_levels", "", J{{"events", J{{"m.room.message", 50}}}, {"users_default", 0}});
  // Plain messages are open to everyone, but the encrypted form needs 50.
  const J enc_locked = state("m.room.power_levels", "", J{{"events", J{{"m.room.encrypted", 50}}}, {"users_default", 0}});
  // kT3 and kT4 share the same power levels and differ only in this event. In kT3 the check is for
  // m.room.encrypted, 0 against 50, so denied. In kT4 it is for m.room.message, which has no entry
  // and defaults to 0, so allowed.
  const J encryption = state("m.room.encryption", "", J{{"algorithm", "m.megolm.v1.aes-sha2"}});
  store.apply({
      joined(kT1, {state("m.room.power_levels", "", J{{"users_default", 0}})}),
      joined(kT2, {muted}),
      joined(kT3, {enc_locked, encryption}),
      joined(kT4, {enc_locked}),
      RoomSeed{.id = kLeft, .state = {create(), member(kMe, "leave")}},
      joined(kPlain, {state("m.room.power_levels", "", J{{"users", "not-a-map"}})}),
  });
  // The repeated kT1 and the malformed id are deliberate: there is one row per requested id, in
  // the order of the request, with nothing merged or left out.
  const std::vector<std::string> ids = {kT1, kT2, kT3, kT4, kLeft, "!nope:hs.test", "bad", kPlain, kT1};
  Json out = forum_topics_can_send(*store.rooms, ids, std::string(kMe));
  ASSERT_EQ(out.size(), ids.size());
  // "unknown" covers a left room, an unseen room, a malformed id and power levels whose users
  // field is not a map. None of these is reported as a denial.
  const char* want[] = {"allowed", "denied", "denied", "allowed", "unknown", "unknown", "unknown", "unknown", "allowed"};
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(out[i]["roomId"], ids[i]);
    EXPECT_EQ(out[i]["verdict"], want[i]) << ids[i];
  }
  // Without a user there is no power level to compare, so even an open room gives no verdict.
  Json anonymous = forum_topics_can_send(*store.rooms, {kT1}, std::nullopt);
  EXPECT_EQ(anonymous[0]["verdict"], "unknown");
}

}  // namespace
}  // namespace mvx::sync
