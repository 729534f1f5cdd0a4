// The live timeline, receipt and probe commands without a homeserver: argument errors and the
// signed-out answers through the dispatcher, the reactive flag, the teardown's effects on the
// state, and the pure parts: receipt floors, the choice of a receipt position, the probe's
// counting rules, the displayable weights and the snapshot's shape.
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "calls/call_member_book.h"
#include "session/neighbours.h"
#include "support/dispatch_harness.h"
#include "sync/engine.h"
#include "timeline/active_timeline.h"
#include "timeline/delivery_probe.h"
#include "timeline/live.h"
#include "timeline/receipts.h"

namespace mvx::timeline {
namespace {

using nlohmann::ordered_json;
namespace nb = session::neighbours;

// Runs commands through the dispatcher with nobody signed in, then calls the pure helpers directly
// with tables of fixed input. Commands read their arguments before they look for a client, so a
// missing roomId is reported by name and the signed-out answer appears only once the arguments are
// valid. The environment variable, the failover flag and the generation counters are shared by the
// whole process: the flag test resets what it changes, and the teardown test compares counters
// with values read beforehand. The remaining tests pass in their own maps, clock value and items,
// so their results don't depend on the time of the run.
TEST(LiveCommands, ArgumentErrorsComeBeforeTheClient) {
  testutil::DispatchHarness h;
  for (const char* cmd : {"room_timeline_subscribe", "room_timeline_paginate_back", "room_timeline_unsubscribe",
                          "room_read_receipts", "mark_read", "room_delivery_probe"}) {
    // With an empty object both the room and the client are missing; an error naming roomId proves
    // which check comes first.
    auto a = h.call(cmd, ordered_json::object());
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_NE(a.error().find("roomId"), std::string::npos) << cmd << ": " << a.error();
  }
  // A value of the wrong type must be reported under its own key, even for an argument that may be
  // left out.
  EXPECT_NE(h.call("room_timeline_subscribe", {{"roomId", "!r:hs"}, {"connId", 5}}).error().find("connId"),
            std::string::npos);
  EXPECT_NE(h.call("mark_read", {{"roomId", "!r:hs"}, {"privateReceipt", "yes"}}).error().find("privateReceipt"),
            std::string::npos);
  // Unsubscribe is not in this list because it succeeds without a client, as checked below.
  for (const char* cmd : {"room_timeline_subscribe", "room_timeline_paginate_back", "room_read_receipts", "mark_read",
                          "room_delivery_probe"})
    EXPECT_EQ(h.call(cmd, {{"roomId", "!r:hs"}}).error(), "не залогинен") << cmd;
  EXPECT_EQ(h.call("my_read_receipts").error(), "не залогинен");
  // Unsubscribing never fails once its arguments are read.
  auto u = h.call("room_timeline_unsubscribe", {{"roomId", "!r:hs"}});
  EXPECT_TRUE(u.ok);
  EXPECT_TRUE(u.value.is_null());
}

// Both inputs are process-wide, so each case sets the two of them anew and takes nothing over from
// the case before.
TEST(LiveCommands, ReactiveFlagFollowsTheEnvironmentAndTheFailover) {
  testutil::DispatchHarness h;
  struct Case {
    const char* env;  // nullptr: unset
    bool failed_over;
    bool expected;
  };
  // Only the exact text "0" switches the flag off: "00", an empty value and an unset variable all
  // leave it on. A failover switches it off whatever the variable says, even with "1".
  const Case cases[] = {{"0", false, false}, {"1", false, true}, {"00", false, true}, {"", false, true},
                        {nullptr, false, true}, {nullptr, true, false}, {"1", true, false}};
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("MORVEX_USE_RLS", c.env, 1);
    } else {
      ::unsetenv("MORVEX_USE_RLS");
    }
    sync::RLS_FAILED_OVER.store(c.failed_over);
    auto a = h.call("timeline_reactive_enabled");
    ASSERT_TRUE(a.ok);
    // Streaming a null char pointer is undefined behaviour, so the unset case prints a word in its
    // place.
    EXPECT_EQ(a.value, c.expected) << (c.env ? c.env : "unset") << " " << c.failed_over;
  }
  ::unsetenv("MORVEX_USE_RLS");
  // Together with the unsetenv above, this gives later tests the default state again.
  sync::RLS_FAILED_OVER.store(false);
}

// Prepares one switch without a connection id and one with it, plus call-member entries, and
// expects a single teardown to clear them all.
TEST(LiveCommands, TeardownFiresAndRemovesEveryStopSwitch) {
  testutil::DispatchHarness h;
  auto& st = h.state;
  // The receivers stay with the test while the senders move into the map, so the test can still
  // see what happened to each switch after its removal.
  auto [tx1, rx1] = rt::Watch<bool>::channel(false);
  auto [tx2, rx2] = rt::Watch<bool>::channel(false);
  {
    // The guard lives only in this block; the lock has to be free again when teardown empties the
    // same map.
    auto stops = std::move(st.timeline_stops.lock(Context::background())).value();
    stops->insert_or_assign(app::TimelineStopKey{"!a:hs", std::nullopt}, StopSwitch(std::move(tx1)));
    stops->insert_or_assign(app::TimelineStopKey{"!b:hs", "c1"}, StopSwitch(std::move(tx2)));
  }
  {
    auto book = std::move(st.call_members.lock(Context::background())).value();
    book->hangups["!a:hs"] = 1;
    book->preparing.insert("!a:hs");
  }
  // Earlier tests may have advanced these counters, so the checks below ask for one step from here
  // and not for fixed numbers.
  const uint64_t gens[] = {nb::TIMELINE_SUBSCRIBE_GEN.load(), nb::CALL_MEMBER_GEN.load(), nb::CALL_STATE_GEN.load(),
                           nb::CHANNEL_STATE_WATCH_GEN.load()};
  // Through the session's seam, as a logout would.
  nb::teardown_active_timeline(Context::background(), st);
  // The value true shows that the switch was fired. The closed channel shows in addition that the
  // sender is gone, so no copy of the switch outlived the map entry.
  EXPECT_TRUE(rx1.get());
  EXPECT_TRUE(rx2.get());
  EXPECT_TRUE(rx1.is_closed());
  EXPECT_TRUE((*st.timeline_stops.lock(Context::background()))->empty());
  EXPECT_TRUE((*st.call_members.lock(Context::background()))->hangups.empty());
  EXPECT_TRUE((*st.call_members.lock(Context::background()))->preparing.empty());
  // The first star unwraps the lock result and the second the guard, which leaves the slot itself;
  // it must hold no timeline.
  EXPECT_FALSE(**st.active_timeline.lock(Context::background()));
  EXPECT_EQ(nb::TIMELINE_SUBSCRIBE_GEN.load(), gens[0] + 1);
  EXPECT_EQ(nb::CALL_MEMBER_GEN.load(), gens[1] + 1);
  EXPECT_EQ(nb::CALL_STATE_GEN.load(), gens[2] + 1);
  EXPECT_EQ(nb::CHANNEL_STATE_WATCH_GEN.load(), gens[3] + 1);
}

// The map belongs to one client generation at a time, and floors are kept per room and user. A
// raise returns the floor in force afterwards, so raising 100 by 50 answers 100.
TEST(ReceiptFloors, GenerationsAndTheBound) {
  ReceiptFloorMap m;
  EXPECT_EQ(receipt_floor_raise(m, 1, "!r", "@u", 100), 100u);
  EXPECT_EQ(receipt_floor_raise(m, 1, "!r", "@u", 50), 100u);  // never lower
  EXPECT_EQ(receipt_floor_get(m, 1, "!r", "@u"), 100u);
  EXPECT_EQ(receipt_floor_get(m, 0, "!r", "@u"), std::nullopt);      // an older client reads none
  EXPECT_EQ(receipt_floor_raise(m, 0, "!r", "@u", 500), std::nullopt);  // ... and raises none
  EXPECT_EQ(receipt_floor_get(m, 1, "!r", "@u"), 100u);
  EXPECT_EQ(receipt_floor_get(m, 2, "!r", "@u"), std::nullopt);  // a new client starts empty
  // Asking for generation 2 did more than find nothing: it moved the map on to that generation,
  // with its counter at 0.
  EXPECT_EQ(m.counter, 0u);

  // Fills the map exactly to its limit, with @u0 as the oldest entry at first.
  ReceiptFloorMap big;
  for (uint64_t i = 0; i < kReceiptFloorLimit; ++i) receipt_floor_raise(big, 1, "!r", "@u" + std::to_string(i), i);
  // Raising @u0 again also makes it the most recently raised entry, which leaves @u1 as the
  // oldest.
  receipt_floor_raise(big, 1, "!r", "@u0", 7);  // an existing key evicts nothing
  EXPECT_EQ(big.entries.size(), kReceiptFloorLimit);
  // A new key in a full map first evicts the less recently raised half and is then added, hence
  // half the limit plus one.
  receipt_floor_raise(big, 1, "!r", "@new", 1);
  EXPECT_EQ(big.entries.size(), kReceiptFloorLimit / 2 + 1);
  EXPECT_TRUE(big.entries.count({"!r", "@u0"}));   // raised last before the new key
  EXPECT_FALSE(big.entries.count({"!r", "@u1"}));  // among the least recently raised
}

// Each expected position lists the event time, the receipt's own time, whether the event time is
// only a floor, and whether the own time was borrowed from the event.
TEST(ReceiptPositions, Table) {
  // Only $a and $b have known times; $x stands for an event that can't be resolved.
  const std::map<std::string, uint64_t> times = {{"$a", 1000}, {"$b", 2000}};
  struct Case {
    const char* name;
    std::vector<StoredReceipt> receipts;
    std::optional<uint64_t> floor;
    std::optional<ReceiptPosition> expected;
  };
  // With $a at 1000 and a floor of 1500, the event time becomes 1500 and is marked as a floor,
  // while the receipt keeps its own 1100. When $x adds an unresolved receipt at 3000, that later
  // time is shown, but the best known event time is still 1000, so it too is marked as a floor. A
  // receipt without a time of its own takes the event's, as 1000 and 1000 show.
  const Case cases[] = {
      {"nothing known, no floor", {{"$x", std::nullopt}}, std::nullopt, std::nullopt},
      {"nothing known, floor", {{"$x", std::nullopt}}, 900, ReceiptPosition{900, 900, true, true}},
      {"unresolved own time only", {{"$x", 1500}}, std::nullopt, ReceiptPosition{std::nullopt, 1500, false, false}},
      {"unresolved own time, floor", {{"$x", 1500}}, 900, ReceiptPosition{900, 1500, true, false}},
      {"resolved with own time", {{"$a", 1100}}, std::nullopt, ReceiptPosition{1000, 1100, false, false}},
      {"resolved without own time", {{"$a", std::nullopt}}, std::nullopt, ReceiptPosition{1000, 1000, false, true}},
      {"floor above the event", {{"$a", 1100}}, 1500, ReceiptPosition{1500, 1100, true, false}},
      {"later unresolved own time wins", {{"$a", 1100}, {"$x", 3000}}, std::nullopt,
       ReceiptPosition{1000, 3000, true, false}},
      {"equal event: the later receipt (main thread) shows", {{"$a", 1100}, {"$a", 1200}}, std::nullopt,
       ReceiptPosition{1000, 1200, false, false}},
      {"newest resolved event", {{"$b", std::nullopt}, {"$a", 1100}}, std::nullopt,
       ReceiptPosition{2000, 2000, false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_receipt_position(c.receipts, times, c.floor), c.expected) << c.name;
}

// Absent values are written as null and their keys stay in place. The receipt time comes before
// the event time here, the reverse of the order in ReceiptPosition.
TEST(ReceiptDto, KeysInOrderWithNulls) {
  auto j = receipt_dto_json("@b:hs", ReceiptPosition{std::nullopt, 5, false, false}, std::nullopt, "mxc://a/b");
  EXPECT_EQ(j.dump(),
            R"({"user_id":"@b:hs","ts":5,"event_ts":null,"event_ts_is_floor":false,"ts_from_event":false,)"
            R"("display_name":null,"avatar_url":"mxc://a/b"})");
}

// An event adds to one of the two counters or to neither: server_msgs when it is old enough,
// recent_skipped when it is too fresh to judge.
TEST(DeliveryProbe, CountingRules) {
  const int64_t now = 1'700'000'100'000;
  // One minute is well past the 20-second limit, so in the cases using this time only the content
  // and sender rules decide.
  const int64_t old = now - 60'000;
  auto ev = [](const std::string& type, ordered_json content, int64_t ts, const std::string& sender = "@b:hs") {
    return ordered_json{{"type", type}, {"sender", sender}, {"origin_server_ts", ts}, {"content", std::move(content)}};
  };
  struct Case {
    const char* name;
    ordered_json event;
    uint32_t server, recent;
  };
  // The body is kept on purpose here, so that redacted_because alone must exclude the event.
  ordered_json redacted = ev("m.room.message", {{"body", "x"}}, old);
  redacted["unsigned"] = {{"redacted_because", ordered_json::object()}};
  ordered_json huge_ts = ev("m.room.message", {{"body", "x"}}, 0);
  // 18e18 is above the signed 64-bit maximum of about 9.22e18. It is set after the helper has run
  // because the helper takes a signed time.
  huge_ts["origin_server_ts"] = uint64_t{18'000'000'000'000'000'000ull};
  // An age of exactly 20000 ms already counts as old, so only younger events are skipped as
  // recent. Edits, threads and annotations are left out by their rel_type; a plain reply has none
  // and counts. An encrypted event counts although its content is unknown, unless its readable
  // relation excludes it. An oversized time reads as 0, which is very old, and so lands in
  // server_msgs.
  const Case cases[] = {
      {"old message", ev("m.room.message", {{"msgtype", "m.text"}, {"body", "hi"}}, old), 1, 0},
      {"5 s old", ev("m.room.message", {{"msgtype", "m.text"}, {"body", "hi"}}, now - 5000), 0, 1},
      {"exactly 20 s", ev("m.room.message", {{"body", "hi"}}, now - 20000), 1, 0},
      {"ignored sender", ev("m.room.message", {{"body", "hi"}}, old, "@spam:hs"), 0, 0},
      {"edit", ev("m.room.message", {{"body", "*"}, {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$a"}}}}, old), 0, 0},
      {"thread", ev("m.room.message", {{"body", "t"}, {"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", "$a"}}}}, old), 0, 0},
      {"reply counts", ev("m.room.message", {{"body", "r"}, {"m.relates_to", {{"m.in_reply_to", {{"event_id", "$a"}}}}}}, old), 1, 0},
      {"redacted (empty content)", ev("m.room.message", ordered_json::object(), old), 0, 0},
      {"redacted_because", redacted, 0, 0},
      {"undecryptable counts", ev("m.room.encrypted", {{"ciphertext", "x"}}, old), 1, 0},
      {"undecryptable relation", ev("m.room.encrypted", {{"ciphertext", "x"}, {"m.relates_to", {{"rel_type", "m.annotation"}}}}, old), 0, 0},
      {"verification request", ev("m.room.message", {{"msgtype", "m.key.verification.request"}, {"body", "v"}}, old), 0, 0},
      {"sticker", ev("m.sticker", {{"body", "s"}}, old), 1, 0},
      {"reaction type", ev("m.reaction", {{"k", "v"}}, old), 0, 0},
      {"time beyond the signed range is 0", huge_ts, 1, 0},
  };
  const std::unordered_set<std::string> ignored = {"@spam:hs"};
  for (const auto& c : cases) {
    // Fresh counters for each case keep one case's result out of the next.
    ProbeCounts counts;
    count_probe_event(c.event, ignored, now, counts);
    EXPECT_EQ(counts.server_msgs, c.server) << c.name;
    EXPECT_EQ(counts.recent_skipped, c.recent) << c.name;
  }
}

// Of eight items only the message, the sticker and the undecryptable event are displayable. The
// virtual item, poll, redacted, not-message-like and other kinds weigh nothing.
TEST(LiveMapping, WeightsAndTheSnapshotShape) {
  namespace mt = matrix::timeline;
  // All kinds share the same message JSON, so the result can depend only on the kind; the kind's
  // number in the id keeps the ids apart.
  auto item = [](mt::ContentKind kind) {
    mt::EventItem e;
    e.kind = kind;
    e.event_id = "$e" + std::to_string(static_cast<int>(kind));
    e.sender = "@b:hs";
    e.ts = 5;
    e.content = {{"msgtype", "m.text"}, {"body", "hi"}};
    e.original_json = std::make_shared<const std::string>(R"({"type":"m.room.message","content":{"body":"hi"}})");
    return std::make_shared<const mt::TimelineItem>(mt::TimelineItem{1, e});
  };
  std::vector<mt::ItemPtr> items = {
      std::make_shared<const mt::TimelineItem>(mt::TimelineItem{2, mt::VirtualItem{}}),
      item(mt::ContentKind::Message), item(mt::ContentKind::Sticker), item(mt::ContentKind::UnableToDecrypt),
      item(mt::ContentKind::Poll), item(mt::ContentKind::Redacted), item(mt::ContentKind::NotMessageLike),
      item(mt::ContentKind::Other)};
  EXPECT_EQ(count_displayable(items), 3u);
  auto rows = map_live_items(items, "@me:hs", false);
  auto j = timeline_snapshot_json("!r:hs", rows);
  EXPECT_EQ(j.begin().key(), "roomId");
  EXPECT_EQ(j["roomId"], "!r:hs");
  // The number of mapped rows has to match count_displayable, which found 3 in the same items.
  ASSERT_EQ(j["messages"].size(), 3u);
  EXPECT_EQ(j["messages"][0]["body"], "hi");
  // No display name was set on the item, so the user id takes its place.
  EXPECT_EQ(j["messages"][0]["senderName"], "@b:hs");
}

// The content is empty in each event, so acceptance rests on the type. The v2 call events and both
// call record types pass.
TEST(LiveMapping, EventFilterKeepsCallEvents) {
  for (const char* t : {"m.call.invite.v2", "m.call.answer.v2", "m.call.hangup.v2", "raveda.quorvel.call.log.v1",
                        "raveda.quorvel.call.missed", "m.room.message"})
    EXPECT_TRUE(timeline_event_filter(*matrix::Event::from_json({{"type", t}, {"content", matrix::Json::object()}}), "10"))
        << t;
  // The call invite without the v2 suffix is refused, just like a wholly unknown type.
  EXPECT_FALSE(timeline_event_filter(*matrix::Event::from_json({{"type", "m.call.invite"}, {"content", matrix::Json::object()}}), "10"));
  EXPECT_FALSE(timeline_event_filter(*matrix::Event::from_json({{"type", "com.example.x"}, {"content", matrix::Json::object()}}), "10"));
}

}  // namespace
}  // namespace mvx::timeline
