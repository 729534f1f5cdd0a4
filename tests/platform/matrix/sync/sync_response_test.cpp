/*
 * Checks the sliding-sync answer parser against captured answers and hand-written bodies. It has
 * two entry points: parse_sliding_sync_response reads text, and parse_sliding_sync_json walks a
 * tree made by parse_json. Several tests run both and require the same events and the same skip
 * count, so a change in one needs its match in the other. Later tests read events while they are
 * still kept as text, after their tree is built, and from several threads.
 */
#include "platform/matrix/sync/sync_response.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/matrix/json_view.h"
#include "sync_test_support.h"

namespace mvx::matrix::sync {
namespace {

using testing::fixture;
using testing::kAlice;
using testing::kBob;
using testing::kDmRoom;
using testing::kRoom1;
using testing::parsed_fixture;

// Pins the values of one real first answer, field by field, so that a field read under a wrong key
// or type shows up by name.
TEST(SlidingSyncParse, CapturedInitialAnswer) {
  auto r = parsed_fixture("alice_initial.json");
  EXPECT_EQ(r.pos, "1/s11_2_0_1_1_1_1_3_0_1_1_1_1_1");
  ASSERT_EQ(r.lists.size(), 1u);
  EXPECT_EQ(r.lists[0].name, "all");
  EXPECT_EQ(r.lists[0].count, 1);
  ASSERT_EQ(r.rooms.size(), 1u);
  const auto& room = r.rooms[0];
  EXPECT_EQ(room.room_id.str(), kRoom1);
  EXPECT_TRUE(room.initial);
  EXPECT_EQ(room.name, "Test room");
  EXPECT_EQ(room.joined_count, 1);
  EXPECT_EQ(room.invited_count, 1);
  EXPECT_EQ(room.bump_stamp, 11);
  EXPECT_EQ(room.notification_count, 0);
  // Absent is not the same as empty here: only an invitation carries invite state, and the
  // optional keeps that visible.
  EXPECT_FALSE(room.invite_state.has_value());
  ASSERT_FALSE(room.timeline.empty());
  EXPECT_EQ(room.timeline.front().type(), "m.room.create");
  EXPECT_EQ(room.timeline.back().type(), "m.room.message");
  EXPECT_EQ(room.timeline.back().body(), "hello bob");
  EXPECT_FALSE(room.required_state.empty());
  for (const auto& ev : room.required_state) EXPECT_TRUE(ev.is_state()) << ev.type();
  EXPECT_EQ(r.extensions.to_device_next_batch, "1");
  EXPECT_EQ(r.extensions.one_time_keys_count.at("signed_curve25519"), 0);
  ASSERT_EQ(r.extensions.global_account_data.size(), 1u);
  EXPECT_EQ(r.extensions.global_account_data[0].type(), "m.push_rules");
  // Malformed parts are dropped without an error, so a zero count is the proof that everything in
  // the capture was understood.
  EXPECT_EQ(r.skipped, 0u);
}

TEST(SlidingSyncParse, CapturedInviteIncrementalAndLeave) {
  auto invite = parsed_fixture("bob_invite.json");
  ASSERT_EQ(invite.rooms.size(), 1u);
  ASSERT_TRUE(invite.rooms[0].invite_state.has_value());
  EXPECT_EQ(invite.rooms[0].invite_state->size(), 6u);
  // The last stripped event is the invited user's own membership, keyed by his id.
  EXPECT_EQ(invite.rooms[0].invite_state->back().state_key(), kBob);

  auto inc = parsed_fixture("alice_incremental.json");
  ASSERT_EQ(inc.rooms.size(), 1u);
  // An incremental answer must not be flagged initial, which would mark the room as sent afresh.
  EXPECT_FALSE(inc.rooms[0].initial);
  ASSERT_EQ(inc.extensions.typing.size(), 1u);
  EXPECT_EQ(inc.extensions.typing[0].second, std::vector<std::string>{kBob});
  ASSERT_EQ(inc.extensions.receipts.size(), 1u);
  EXPECT_EQ(inc.extensions.receipts[0].second.type(), "m.receipt");
  ASSERT_EQ(inc.extensions.room_account_data.size(), 1u);
  EXPECT_EQ(inc.extensions.room_account_data[0].second.size(), 2u);

  auto two = parsed_fixture("alice_two_rooms.json");
  ASSERT_EQ(two.rooms.size(), 2u);
  EXPECT_EQ(two.rooms[0].room_id.str(), kDmRoom);  // the answer's order, not the key order
  // The list of heroes is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(two.rooms[0].heroes.has_value());
  EXPECT_EQ((*two.rooms[0].heroes)[0], (SyncHero{kBob, "bob1", std::nullopt}));
  EXPECT_EQ(two.rooms[0].is_dm, true);
  EXPECT_TRUE(two.rooms[1].limited);
  (void)kAlice;
}

// Both walks (simdjson and nlohmann) read the same values from every captured answer.
TEST(SlidingSyncParse, BothParsersAgreeOnCapturedAnswers) {
  // The text entry point gives `fast` and the tree walk gives `slow`; every comparison below puts
  // one against the other.
  for (const char* name : {"alice_initial.json", "alice_incremental.json", "bob_invite.json", "bob_leave_and_dm.json",
                           "alice_two_rooms.json"}) {
    SCOPED_TRACE(name);
    auto fast = parsed_fixture(name);
    auto tree = parse_json(fixture(name), "fixture");
    ASSERT_TRUE(tree.ok());
    auto slow = parse_sliding_sync_json(*tree);
    ASSERT_TRUE(slow.ok());
    EXPECT_EQ(fast.pos, slow->pos);
    EXPECT_EQ(fast.skipped, slow->skipped);
    ASSERT_EQ(fast.rooms.size(), slow->rooms.size());
    for (const auto& a : fast.rooms) {
      // Rooms are matched by id and not by index, since the two walks may list them in a different
      // order. Events inside a room are compared by index, so their order has to agree.
      auto b = std::find_if(slow->rooms.begin(), slow->rooms.end(), [&](const auto& r) { return r.room_id == a.room_id; });
      ASSERT_NE(b, slow->rooms.end());
      ASSERT_EQ(a.timeline.size(), b->timeline.size());
      for (size_t i = 0; i < a.timeline.size(); ++i) EXPECT_EQ(a.timeline[i].json(), b->timeline[i].json());
      ASSERT_EQ(a.required_state.size(), b->required_state.size());
      for (size_t i = 0; i < a.required_state.size(); ++i) {
        EXPECT_EQ(a.required_state[i].state_key(), b->required_state[i].state_key());
        EXPECT_EQ(a.required_state[i].json(), b->required_state[i].json());
      }
      // Compared for presence first: an invite state that is missing on one side and empty on the
      // other counts as a difference.
      ASSERT_EQ(a.invite_state.has_value(), b->invite_state.has_value());
      if (a.invite_state) {
        ASSERT_EQ(a.invite_state->size(), b->invite_state->size());
        for (size_t i = 0; i < a.invite_state->size(); ++i)
          EXPECT_EQ((*a.invite_state)[i].json(), (*b->invite_state)[i].json());
      }
      EXPECT_EQ(a.bump_stamp, b->bump_stamp);
      EXPECT_EQ(a.heroes, b->heroes);
    }
    EXPECT_EQ(fast.extensions.global_account_data.size(), slow->extensions.global_account_data.size());
    EXPECT_EQ(fast.extensions.typing, slow->extensions.typing);
  }
}

// A body with broken parts and the counts expected from it. `skipped` adds up every dropped part,
// at whatever depth: a room with bump_stamp "5", joined_count 1.5 and initial "yes" gives 3, yet
// the room itself is kept, so `rooms` is 1.
struct MalformedCase {
  const char* name;
  const char* body;
  size_t skipped;
  size_t rooms;
  size_t timeline;  // of the first room
};

TEST(SlidingSyncParse, MalformedPartsAreSkippedAndCounted) {
  // The eight skips of the last case are the to-device events, next_batch, the 1 in `changed`, the
  // key count "x", the typing user_ids, the receipt 5, the global event without a type, and the
  // room account data that is an object instead of an array.
  const MalformedCase cases[] = {
      {"room id invalid", R"({"pos":"1","rooms":{"not-a-room":{},"!a:x":{}}})", 1, 1, 0},
      {"room not an object", R"({"pos":"1","rooms":{"!a:x":[1,2]}})", 1, 0, 0},
      {"rooms not an object", R"({"pos":"1","rooms":[]})", 1, 0, 0},
      {"event without type", R"({"pos":"1","rooms":{"!a:x":{"timeline":[{"content":{}},{"type":"m.x"}]}}})", 1, 1, 1},
      {"event type not a string", R"({"pos":"1","rooms":{"!a:x":{"timeline":[{"type":5},"text",7,null]}}})", 4, 1, 0},
      {"timeline not an array", R"({"pos":"1","rooms":{"!a:x":{"timeline":{"type":"m.x"}}}})", 1, 1, 0},
      {"count of wrong type", R"({"pos":"1","rooms":{"!a:x":{"bump_stamp":"5","joined_count":1.5,"initial":"yes"}}})", 3, 1, 0},
      {"hero without user id", R"({"pos":"1","rooms":{"!a:x":{"heroes":[{"displayname":"x"},{"user_id":"@u:x"}]}}})", 1, 1, 0},
      {"lists of wrong shape", R"({"pos":"1","lists":{"all":7,"other":{"count":"3"}}})", 2, 0, 0},
      {"extensions of wrong types",
       R"({"pos":"1","extensions":{"to_device":{"events":{},"next_batch":3},"e2ee":{"device_lists":{"changed":[1,"@u:x"]},
           "device_one_time_keys_count":{"signed_curve25519":"x"}},"typing":{"rooms":{"!a:x":{"content":{"user_ids":"u"}}}},
           "receipts":{"rooms":{"!a:x":5}},"account_data":{"global":[{"content":{}}],"rooms":{"!a:x":{}}}}})",
       8, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_sliding_sync_response(c.body);
    // A broken part must never fail the whole answer; the caller still gets the position and
    // whatever was readable.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->skipped, c.skipped);
    ASSERT_EQ(r->rooms.size(), c.rooms);
    // Without this guard, the cases that expect no room would index into an empty vector.
    if (c.rooms > 0) {
      EXPECT_EQ(r->rooms[0].timeline.size(), c.timeline);
    }
    auto tree = parse_json(c.body, "case");
    ASSERT_TRUE(tree.ok());
    auto slow = parse_sliding_sync_json(*tree);
    ASSERT_TRUE(slow.ok());
    // The tree walk must count the same way, or the number would depend on which parser happened
    // to read the answer.
    EXPECT_EQ(slow->skipped, c.skipped);
  }
}

// A body whose string has the parser's padding spare is parsed where it lies: every answer
// reads as the one parsed from a padded copy (a body with too little spare is copied).
TEST(SlidingSyncParse, InPlaceParseAnswersAsTheCopy) {
  // Flattens an answer into one string: position, room ids and the text of each event. Comparing
  // two such strings covers content and order at once.
  auto texts = [](const SlidingSyncResponse& r) {
    std::string out = r.pos;
    for (const auto& room : r.rooms) {
      out += "|" + room.room_id.str();
      for (const auto* list : {&room.required_state, &room.timeline})
        for (const Event& ev : *list) ev.append_json_text(out);
    }
    for (const Event& ev : r.extensions.to_device_events) ev.append_json_text(out);
    return out;
  };
  for (const char* name : {"alice_initial.json", "alice_incremental.json", "bob_invite.json", "bob_leave_and_dm.json"}) {
    SCOPED_TRACE(name);
    const std::string body = fixture(name);
    auto copied = parse_sliding_sync_response(body);
    ASSERT_TRUE(copied.ok());
    // 63 and 64 lie on either side of the 64 bytes of padding simdjson needs behind its input; 0
    // and 4096 are the clear cases.
    for (size_t spare : {size_t{0}, size_t{63}, size_t{64}, size_t{4096}}) {
      std::string held;
      held.reserve(body.size() + spare);
      // The assignment fits into the reserved buffer, so the spare capacity behind the text stays
      // available.
      held = body;
      // The second argument tells the parser how many bytes behind the body belong to the same
      // allocation. It must not exceed the real spare, because the parser may read that far.
      auto in_place = parse_sliding_sync_response(held, held.capacity() - held.size());
      ASSERT_TRUE(in_place.ok());
      EXPECT_EQ(texts(*in_place), texts(*copied));
      EXPECT_EQ(in_place->rooms.size(), copied->rooms.size());
      EXPECT_EQ(held, body);  // the body is left as it was
    }
  }
}

// Required and invite state is kept as each event's text until something reads it: what it
// answers then, and the text it writes, are what the tree of the same event gives.
TEST(SlidingSyncParse, StateKeptAsTextReadsAsItsTree) {
  const std::string state = R"([
    {"type":"m.room.name","state_key":"","content":{"name":"Caf\u00e9 \"x\" \\ \n","n":1.5e300,"f":2.0,"z":-0.0,"c":"\u0001\t","neg":-7,"big":18446744073709551615}},
    {"type":"m.room.member","state_key":"@a:x","content":{"membership":"join"},"content":{"membership":"leave"}},
    {"type":"m.room.topic","state_key":"","content":{"topic":"0123456789\"abcdefgh\\ijklmnopq\u001frstuvw\u00e9\n"}},
    {"type":"m.room.topic","state_key":5,"content":{"topic":"t"}},
    {"type":"x.dup","type":"x.last","state_key":"k","state_key":"k2"},
    {"state_key":""},
    "text"
  ])";
  // The same state goes into two rooms, once as required and once as invite state. "!a:x" precedes
  // "!i:x" both in the body and in key order, so index 0 names the same room in both results.
  const std::string body = R"({"pos":"1","rooms":{"!a:x":{"required_state":)" + state +
                           R"(},"!i:x":{"invite_state":)" + state + "}}}";
  auto fast = parse_sliding_sync_response(body);
  ASSERT_TRUE(fast.ok()) << fast.error().message;
  auto slow = parse_sliding_sync_json(*parse_json(body, "case"));
  ASSERT_TRUE(slow.ok());
  // Of the seven entries, the object without a type and the bare string are dropped, which makes 2
  // in each room and 4 in total. Five events remain per room.
  EXPECT_EQ(fast->skipped, 4u);
  EXPECT_EQ(slow->skipped, 4u);
  ASSERT_EQ(fast->rooms.size(), 2u);
  const auto& events = fast->rooms[0].required_state;
  ASSERT_EQ(events.size(), 5u);
  ASSERT_EQ(fast->rooms[1].invite_state->size(), 5u);
  const auto& trees = slow->rooms[0].required_state;
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    const Event& ev = events[i];
    EXPECT_EQ(ev.type(), trees[i].type());
    EXPECT_EQ(ev.state_key(), trees[i].state_key());
    EXPECT_EQ(ev.is_state(), trees[i].is_state());
    std::string text;
    ev.append_json_text(text);  // the text as kept
    // The texts are parsed before comparing, because spacing, escapes and key order may differ
    // where the value is the same.
    EXPECT_EQ(*parse_json(text, "text"), trees[i].json());
    const Event copy = ev;  // shares what it keeps
    EXPECT_EQ(copy.json(), trees[i].json());
    // Equal addresses show that event and copy share one tree; each building its own would pass
    // the value checks but fail here.
    EXPECT_EQ(&copy.json(), &ev.json());
    std::string again;
    ev.append_json_text(again);  // from the tree now
    EXPECT_EQ(*parse_json(again, "text"), trees[i].json());
  }
  EXPECT_EQ(events[0].content()["name"], "Caf\u00e9 \"x\" \\ \n");
  // This is the largest unsigned 64-bit value; a detour through a double or a signed integer would
  // change it.
  EXPECT_EQ(events[0].content()["big"].get<uint64_t>(), 18446744073709551615u);
  // The 2.0 in the input must stay a float and not turn into the integer 2.
  EXPECT_TRUE(events[0].content()["f"].is_number_float());
  // The event has two `content` keys, and the later one wins, as in the tree.
  EXPECT_EQ(events[1].content()["membership"], "leave");
  // The hex escape stops after 1f because the next character, r, is not a hex digit.
  EXPECT_EQ(events[2].content()["topic"], "0123456789\"abcdefgh\\ijklmnopq\x1frstuvw\u00e9\n");
  // A state key of the wrong type does not drop the event; it is kept but no longer counts as
  // state.
  EXPECT_FALSE(events[3].is_state());
  EXPECT_EQ(events[4].type(), "x.last");
  EXPECT_EQ(events[4].state_key(), "k2");
}

// The members read at parse time answer as the tree does, before and after it is built:
// wrong types, duplicate keys (the last counts), timestamps out of range, redaction shapes.
TEST(SlidingSyncParse, HeadsOfEventsKeptAsTextReadAsTheirTree) {
  const std::string timeline = R"([
    {"type":"m.room.message","event_id":"$1","sender":"@a:x","origin_server_ts":1700000000000,"content":{"body":"hi"}},
    {"type":"m.room.message","event_id":5,"sender":null,"origin_server_ts":"1","content":{}},
    {"type":"m.room.message","event_id":"$a","event_id":"$b","sender":"@a:x","sender":7,"origin_server_ts":1,"origin_server_ts":2},
    {"type":"m.room.message","origin_server_ts":18446744073709551615},
    {"type":"m.room.message","origin_server_ts":-5,"unsigned":{"redacted_because":{"type":"m.room.redaction"}}},
    {"type":"m.room.message","origin_server_ts":1.5,"unsigned":{"redacted_because":"no"}},
    {"type":"m.room.message","unsigned":{"redacted_because":{}},"unsigned":{"age":1}},
    {"type":"m.room.message","unsigned":{"age":1},"unsigned":{"redacted_because":{},"redacted_because":1}},
    {"type":"m.room.message","unsigned":"x","content":{"sender":"@inner:x","event_id":"$inner"}},
    {"type":"m.room.message","unsigned":{"redacted_because":{}},"event_id":"$r"}
  ])";
  const std::string body = R"({"pos":"1","rooms":{"!a:x":{"timeline":)" + timeline + "}}}";
  auto fast = parse_sliding_sync_response(body);
  ASSERT_TRUE(fast.ok()) << fast.error().message;
  ASSERT_EQ(fast->rooms.size(), 1u);
  auto& events = fast->rooms[0].timeline;
  ASSERT_EQ(events.size(), 10u);
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    const Event& ev = events[i];
    std::string text;
    ev.append_json_text(text);
    // The reference tree is parsed from the event's text, separately from the event, so that the
    // first pass does not build the event's own tree.
    const Json parsed = *parse_json(text, "text");
    // The order of the passes matters: calling json() builds the tree, so the reads from text have
    // to come first.
    for (int pass = 0; pass < 2; ++pass) {  // kept as text, then with its tree built
      const Json& tree = pass == 0 ? parsed : ev.json();
      EXPECT_EQ(ev.event_id(), string_member(tree, "event_id"));
      EXPECT_EQ(ev.sender(), string_member(tree, "sender"));
      EXPECT_EQ(ev.origin_server_ts(), int_member(tree, "origin_server_ts"));
      EXPECT_EQ(ev.is_redacted(), event_is_redacted(tree));
    }
  }
  // Heads read from the parse a reader makes to look at the event (apply_room) answer alike.
  auto again = parse_sliding_sync_response(body);
  // A fresh parse is needed because the loop above has already built the trees of the first
  // result.
  ASSERT_TRUE(again.ok());
  // One parser serves all events in turn, so the heads read from an event must not depend on the
  // parser still holding that event.
  JsonViewParser parser;
  for (size_t i = 0; i < again->rooms[0].timeline.size(); ++i) {
    SCOPED_TRACE(i);
    const Event& ev = again->rooms[0].timeline[i];
    (void)ev.peek_view(parser);
    std::string text;
    ev.append_json_text(text);
    const Json tree = *parse_json(text, "text");
    EXPECT_EQ(ev.event_id(), string_member(tree, "event_id"));
    EXPECT_EQ(ev.sender(), string_member(tree, "sender"));
    EXPECT_EQ(ev.origin_server_ts(), int_member(tree, "origin_server_ts"));
    EXPECT_EQ(ev.is_redacted(), event_is_redacted(tree));
  }
  EXPECT_EQ(events[0].origin_server_ts(), 1700000000000);
  // Of "$a" and "$b" the last one counts.
  EXPECT_EQ(events[2].event_id(), "$b");
  // The later sender is a number, so there is none at all; falling back to the earlier "@a:x"
  // would disagree with the tree.
  EXPECT_EQ(events[2].sender(), std::nullopt);
  EXPECT_EQ(events[2].origin_server_ts(), 2);
  EXPECT_EQ(events[4].origin_server_ts(), -5);
  EXPECT_TRUE(events[4].is_redacted());
  // The second `unsigned` replaces the first as a whole, so its redacted_because is gone: the two
  // objects are not merged.
  EXPECT_FALSE(events[6].is_redacted());
  // Inside one object the last redacted_because is 1, and a value that is not an object does not
  // mark a redaction.
  EXPECT_FALSE(events[7].is_redacted());
  EXPECT_TRUE(events[9].is_redacted());
}

// The first reads of an event kept as text may come from several threads at once.
TEST(SlidingSyncParse, StateKeptAsTextReadFromThreads) {
  std::string body = R"({"pos":"1","rooms":{"!a:x":{"required_state":[)";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) body += ',';
    body += R"({"type":"m.room.member","state_key":"@u)" + std::to_string(i) + R"(:x","content":{"membership":"join"}})";
  }
  body += "]}}}";
  auto r = parse_sliding_sync_response(body);
  ASSERT_TRUE(r.ok());
  const auto& events = r->rooms[0].required_state;
  // Nothing reads the events before the threads start, so the first reads, which build the trees,
  // really can collide.
  std::vector<std::thread> threads;
  std::atomic<int> joined{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const Event& ev : events) {
        std::string text;
        ev.append_json_text(text);
        // The comparison adds 1 for each event that reads correctly and 0 otherwise.
        joined += string_member(ev.content(), "membership") == "join" && !text.empty();
      }
    });
  }
  // The threads hold references to `events` and `joined`, so they must be joined before the total
  // is read and before the test returns.
  for (auto& t : threads) t.join();
  // Four threads times 200 events.
  EXPECT_EQ(joined.load(), 800);
}

TEST(SlidingSyncParse, WholeAnswerErrors) {
  // Here the answer fails as a whole instead of being skipped in part: empty, cut off, not an
  // object, `pos` missing or not a string, and invalid UTF-8 inside it.
  for (const char* body : {"", "{", "[]", "null", R"({"rooms":{}})", R"({"pos":5})", "{\"pos\":\"\xff\"}"}) {
    auto r = parse_sliding_sync_response(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().kind, ErrorKind::Parse);
  }
}

// An integer beyond 64 bits in one event must not make the answer unreadable (the same answer
// would come again and again).
TEST(SlidingSyncParse, HugeIntegerFallsBackToTheSecondParser) {
  auto r = parse_sliding_sync_response(
      R"({"pos":"9","rooms":{"!a:x":{"timeline":[{"type":"m.room.message","content":{"n":123456789012345678901234567890}}]}}})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->rooms.size(), 1u);
  ASSERT_EQ(r->rooms[0].timeline.size(), 1u);
  // The value does not fit an integer type and comes back as a floating-point number, so its
  // magnitude is kept but not all of its digits.
  EXPECT_TRUE(r->rooms[0].timeline[0].content()["n"].is_number_float());
}

}  // namespace
}  // namespace mvx::matrix::sync
