// The live timeline against the real homeserver, two users: the open room follows the other
// user's messages, edits, reactions, redactions, replies and thread replies through sync, our
// own sends show as local echoes and then as sent, read receipts come with their times and
// never move back, the delivery probe counts both sides, and back-pagination reaches the start
// of a 300-event room.
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "platform/matrix/integration_support.h"
#include "platform/matrix/receipts_actions.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/sliding_sync.h"
#include "platform/matrix/timeline/live_timeline.h"
#include "send/commands.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "sync/client_sync.h"
#include "timeline/active_timeline.h"
#include "timeline/commands.h"
#include "timeline/live.h"
#include "timeline/local_echo.h"
#include "timeline/synapse_users.h"

namespace mvx::timeline {
namespace {

using namespace matrix;
using namespace matrix::sync;
using matrix::tesths::test_ctx;
using OJ = nlohmann::ordered_json;

using testing::row_with_body;
using testing::User;

// The newest "timeline-snapshot", which must have gone to the main window alone.
std::optional<OJ> last_snapshot(User& u) {
  std::optional<OJ> out;
  for (const auto& e : u.h.shell.events())
    if (e.event == kTimelineSnapshotEvent) {
      EXPECT_EQ(e.target, "main");
      out = OJ::parse(e.payload.dump());
    }
  return out;
}

std::shared_ptr<matrix::timeline::LiveTimeline> open_of(app::AppState& st) {
  auto slot = st.active_timeline.lock(Context::background());
  return **slot ? (**slot)->timeline : nullptr;
}

// Waits (up to 5 s) until the sliding-sync request subscribes to `room` alone.
bool subscribed_to_only(User& u, const RoomId& room) {
  for (int i = 0; i < 100; ++i) {
    const Json subs = u.ss->request_body().value("room_subscriptions", Json::object());
    if (subs.size() == 1 && subs.contains(room.str())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Holds the first build that starts until the test lets it go or the build's context ends
// (the way an overtaken subscribe's build is stopped); later builds pass straight through.
class HeldBuild {
 public:
  HeldBuild() {
    set_live_build_hook([this](const Context& c, const std::string&) { hold(c); });
  }
  ~HeldBuild() {
    let_go();
    set_live_build_hook({});
  }
  bool entered() { return m_entered_f.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
  void let_go() { m_let_go.store(true); }
  // Whether the held build ended because its context did, not because the test let it go.
  bool stopped_by_context() const { return m_stopped.load(); }

 private:
  void hold(const Context& c) {
    if (m_taken.exchange(true)) return;
    m_entered.set_value();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!m_let_go.load() && !c.done() && std::chrono::steady_clock::now() < give_up)
      (void)c.sleep_for(std::chrono::milliseconds(5));
    m_stopped.store(c.done() && !m_let_go.load());
  }

  std::atomic<bool> m_taken{false}, m_let_go{false}, m_stopped{false};
  std::promise<void> m_entered;
  std::future<void> m_entered_f = m_entered.get_future();
};

class LiveIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
    auto t = live_timings();
    t.batch_pause = std::chrono::milliseconds(10);
    set_live_timings(t);
  }

  RoomId shared_room(User& a, User& b) { return testing::shared_room(a, b); }

  tesths::Homeserver m_hs;
};

TEST_F(LiveIntegration, OpenRoomFollowsTheOtherUserLive) {
  User alice(m_hs, "live_alice");
  User bob(m_hs, "live_bob");
  const RoomId room = shared_room(alice, bob);
  const std::string first = bob.text(room, "первое");
  const std::string doomed = bob.text(room, "будет удалено");

  auto sub = alice.call("room_timeline_subscribe", {{"roomId", room.str()}, {"connId", "c1"}});
  ASSERT_TRUE(sub.ok) << sub.error();
  ASSERT_TRUE(row_with_body(sub.value, "первое"));
  ASSERT_TRUE(open_of(alice.h.state));
  // The open room is subscribed on the connection with its larger timeline.
  EXPECT_TRUE(alice.ss->request_body()["room_subscriptions"].contains(room.str()));

  bob.send(room, {{"msgtype", "m.text"}, {"body", "* первое!"}, {"m.new_content", {{"msgtype", "m.text"}, {"body", "первое!"}}},
                  {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", first}}}});
  bob.send(room, {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", first}, {"key", "🔥"}}}}, "m.reaction");
  bob.send(room, {{"msgtype", "m.text"}, {"body", "ответ"}, {"m.relates_to", {{"m.in_reply_to", {{"event_id", first}}}}}});
  bob.send(room, {{"msgtype", "m.text"}, {"body", "в треде"}, {"m.relates_to", {{"rel_type", "m.thread"}, {"event_id", first}}}});
  ASSERT_TRUE(redact_event(test_ctx(), bob.client(), room, *EventId::parse(doomed), "red1").ok());

  auto tl = open_of(alice.h.state);
  ASSERT_TRUE(alice.sync_until([&] {
    auto snap = last_snapshot(alice);
    return snap && row_with_body((*snap)["messages"], "в треде") && !row_with_body((*snap)["messages"], "будет удалено") &&
           row_with_body((*snap)["messages"], "первое!") && !(*row_with_body((*snap)["messages"], "первое!"))["reactions"].empty();
  }));
  auto snap = *last_snapshot(alice);
  EXPECT_EQ(snap["roomId"], room.str());
  const OJ& rows = snap["messages"];
  const OJ* edited = row_with_body(rows, "первое!");
  EXPECT_EQ((*edited)["edited"], true);
  EXPECT_EQ((*edited)["reactions"][0]["key"], "🔥");
  EXPECT_EQ((*edited)["reactions"][0]["count"], 1);
  EXPECT_EQ((*row_with_body(rows, "ответ"))["replyTo"]["eventId"], first);
  EXPECT_EQ((*row_with_body(rows, "в треде"))["threadRoot"], first);
  auto gone = tl->item_by_event_id(doomed);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, matrix::timeline::ContentKind::Redacted);

  // Our own send: a local echo first, then sent, then the server's copy takes its place.
  const std::string txn = "echo-1";
  const Json content = {{"msgtype", "m.text"}, {"body", "моё"}};
  note_local_echo(alice.h.state, room.str(), txn, "m.room.message", content);
  auto local = [&] {
    for (const auto& i : tl->items())
      if (const auto* e = i->event(); e && e->transaction_id == txn) return std::optional<matrix::timeline::EventItem>(*e);
    return std::optional<matrix::timeline::EventItem>();
  };
  ASSERT_TRUE(local() && local()->is_local);
  EXPECT_EQ(local()->send_state, matrix::timeline::SendState::Sending);
  auto sent = send_message_event(test_ctx(), alice.client(), room, "m.room.message", txn, content);
  ASSERT_TRUE(sent.ok());
  note_send_state(alice.h.state, room.str(), txn, LocalSendState::Sent, sent->str(), "");
  ASSERT_TRUE(local());
  EXPECT_EQ(local()->event_id, sent->str());
  ASSERT_TRUE(alice.sync_until([&] { return local() && !local()->is_local; }));
  size_t copies = 0;
  for (const auto& i : tl->items())
    if (const auto* e = i->event(); e && e->event_id == sent->str()) ++copies;
  EXPECT_EQ(copies, 1u);

  // The same through the send command: the pipeline hands the echo in and marks it sent with
  // the server's event id; an edit changes the item and makes no echo of its own.
  send::register_send_commands(alice.h.registry);
  auto via_command = alice.call("send_message", {{"roomId", room.str()}, {"body", "через команду"}, {"txn", "echo-2"}});
  ASSERT_TRUE(via_command.ok) << via_command.error();
  auto piped = [&] {
    for (const auto& i : tl->items())
      if (const auto* e = i->event(); e && e->transaction_id == "echo-2") return std::optional<matrix::timeline::EventItem>(*e);
    return std::optional<matrix::timeline::EventItem>();
  };
  ASSERT_TRUE(piped());
  if (piped()->is_local) {
    EXPECT_EQ(piped()->send_state, matrix::timeline::SendState::Sent);
    EXPECT_FALSE(piped()->event_id.empty());
  }
  ASSERT_TRUE(alice.sync_until([&] { return piped() && !piped()->is_local; }));
  const std::string piped_id = piped()->event_id;
  ASSERT_TRUE(alice.call("edit_message", {{"roomId", room.str()}, {"eventId", piped_id}, {"body", "через команду!"},
                                          {"txn", "echo-3"}}).ok);
  for (const auto& i : tl->items()) {
    if (const auto* e = i->event()) {
      EXPECT_NE(e->transaction_id, "echo-3");
    }
  }

  // Receipts: Bob's position with its time, never moving back.
  const std::string later = bob.text(room, "позже");
  ASSERT_TRUE(alice.sync_until([&] { return tl->item_by_event_id(later).has_value(); }));
  ASSERT_TRUE(send_receipt(test_ctx(), bob.client(), room, *EventId::parse(later), ReceiptType::Read).ok());
  ASSERT_TRUE(alice.sync_until([&] {
    auto r = alice.rooms->room(room.str());
    auto rec = r ? r->info().receipt("m.read", "", bob.id()) : std::nullopt;
    return rec && rec->event_id == later;
  }));
  auto receipts = alice.call("room_read_receipts", {{"roomId", room.str()}});
  ASSERT_TRUE(receipts.ok) << receipts.error();
  ASSERT_EQ(receipts.value.size(), 1u);
  EXPECT_EQ(receipts.value[0]["user_id"], bob.id());
  const uint64_t later_ts = tl->item_by_event_id(later)->ts;
  EXPECT_EQ(receipts.value[0]["event_ts"], later_ts);
  EXPECT_EQ(receipts.value[0]["event_ts_is_floor"], false);
  // An older receipt (the homeserver keeps the newer one) and then a newer one: the position
  // only moves forward.
  ASSERT_TRUE(send_receipt(test_ctx(), bob.client(), room, *EventId::parse(first), ReceiptType::Read).ok());
  const std::string newest = bob.text(room, "ещё позже");
  ASSERT_TRUE(send_receipt(test_ctx(), bob.client(), room, *EventId::parse(newest), ReceiptType::Read).ok());
  ASSERT_TRUE(alice.sync_until([&] {
    auto r = alice.rooms->room(room.str());
    auto rec = r ? r->info().receipt("m.read", "", bob.id()) : std::nullopt;
    return rec && rec->event_id == newest && tl->item_by_event_id(newest).has_value();
  }));
  receipts = alice.call("room_read_receipts", {{"roomId", room.str()}});
  ASSERT_EQ(receipts.value.size(), 1u);
  EXPECT_EQ(receipts.value[0]["event_ts"], tl->item_by_event_id(newest)->ts);
  EXPECT_GE(receipts.value[0]["event_ts"].get<uint64_t>(), later_ts);

  // The probe: both sides, our open room active.
  auto probe = alice.call("room_delivery_probe", {{"roomId", room.str()}});
  ASSERT_TRUE(probe.ok) << probe.error();
  EXPECT_EQ(probe.value["active"], true);
  EXPECT_GE(probe.value["localMsgs"].get<uint32_t>(), 5u);
  // Everything was sent moments ago: the server side counts it as recent.
  EXPECT_GE(probe.value["recentSkipped"].get<uint32_t>(), 4u);

  // Another connection's unsubscribe leaves it open; our own closes it.
  EXPECT_TRUE(alice.call("room_timeline_unsubscribe", {{"roomId", room.str()}, {"connId", "c2"}}).ok);
  EXPECT_TRUE(open_of(alice.h.state));
  EXPECT_TRUE(alice.call("room_timeline_unsubscribe", {{"roomId", room.str()}, {"connId", "c1"}}).ok);
  EXPECT_FALSE(open_of(alice.h.state));
  EXPECT_EQ(alice.call("room_timeline_paginate_back", {{"roomId", room.str()}}).error(), "timeline не активен для этой комнаты");
}

TEST_F(LiveIntegration, BackPaginationReachesTheStartOfA300EventRoom) {
  User alice(m_hs, "live_pager");
  User bob(m_hs, "live_writer");
  const RoomId room = shared_room(alice, bob);
  for (int i = 0; i < 300; ++i) bob.text(room, "n" + std::to_string(i));

  auto sub = alice.call("room_timeline_subscribe", {{"roomId", room.str()}});
  ASSERT_TRUE(sub.ok) << sub.error();
  EXPECT_GE(sub.value.size(), 25u);
  OJ page;
  for (int i = 0; i < 20; ++i) {
    auto a = alice.call("room_timeline_paginate_back", {{"roomId", room.str()}});
    ASSERT_TRUE(a.ok) << a.error();
    page = a.value;
    if (page["hitStart"] == true) break;
  }
  ASSERT_EQ(page["hitStart"], true);
  std::vector<std::string> bodies;
  for (const auto& r : page["messages"])
    if (r["body"].get<std::string>().starts_with("n")) bodies.push_back(r["body"]);
  ASSERT_EQ(bodies.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(bodies[static_cast<size_t>(i)], "n" + std::to_string(i));
  // At the start a further page answers hitStart with the same list.
  auto again = alice.call("room_timeline_paginate_back", {{"roomId", room.str()}});
  EXPECT_EQ(again.value["hitStart"], true);
  EXPECT_EQ(again.value["messages"].size(), page["messages"].size());
}

TEST_F(LiveIntegration, NewerSubscribesOvertakeOlderOnes) {
  User alice(m_hs, "live_switch");
  User bob(m_hs, "live_other");
  const RoomId a = shared_room(alice, bob);
  const RoomId b = shared_room(alice, bob);
  bob.text(a, "в A");
  bob.text(b, "в B");
  // Three at once, the same key twice: the dispatcher runs them in any order, so any of them
  // may be the newest. Each one overtaken answers "cancelled: " (or, when it was already done,
  // the newer one replaces it); the open room is that of a subscribe that succeeded.
  auto f1 = alice.h.start("room_timeline_subscribe", {{"roomId", a.str()}});
  auto f2 = alice.h.start("room_timeline_subscribe", {{"roomId", a.str()}});
  auto f3 = alice.h.start("room_timeline_subscribe", {{"roomId", b.str()}});
  auto r1 = f1.get(), r2 = f2.get(), r3 = f3.get();
  for (const auto* r : {&r1, &r2, &r3}) {
    if (!r->ok) {
      EXPECT_TRUE(r->error().starts_with("cancelled: ")) << r->error();
    }
  }
  ASSERT_TRUE(r1.ok || r2.ok || r3.ok);
  auto open = open_of(alice.h.state);
  ASSERT_TRUE(open);
  if (!r3.ok) {
    EXPECT_EQ(open->room_id().str(), a.str());
  }
  if (!r1.ok && !r2.ok) {
    EXPECT_EQ(open->room_id().str(), b.str());
  }
  // A later subscribe overtakes whichever won; the rooms closed are no longer subscribed.
  auto later = alice.call("room_timeline_subscribe", {{"roomId", b.str()}});
  ASSERT_TRUE(later.ok) << later.error();
  open = open_of(alice.h.state);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->room_id().str(), b.str());
  open.reset();
  EXPECT_TRUE(subscribed_to_only(alice, b)) << alice.ss->request_body().dump();
  // A logout's teardown leaves nothing open and no switch behind.
  teardown_active_timeline(Context::background(), alice.h.state);
  EXPECT_FALSE(open_of(alice.h.state));
  EXPECT_TRUE((*alice.h.state.timeline_stops.lock(Context::background()))->empty());
}

// The older subscribe is held inside its build while a newer one runs to the end: with the
// same key its switch stops the build at once; for another room it finishes its build, finds
// itself overtaken and installs nothing. Either way only the newer room stays open and
// subscribed on the connection.
TEST_F(LiveIntegration, AnOvertakenSubscribeAnswersCancelledAndLeavesNothingBehind) {
  User alice(m_hs, "live_held");
  User bob(m_hs, "live_holder");
  const RoomId a = shared_room(alice, bob);
  const RoomId b = shared_room(alice, bob);
  bob.text(a, "в A");
  bob.text(b, "в B");
  struct Case {
    const char* name;
    const RoomId* newer;
    const char* answer;
  };
  for (const Case& c : {Case{"same key", &a, "cancelled: subscribe отменён (обогнан новым открытием чата)"},
                        Case{"another room", &b, "cancelled: subscribe обогнан новым открытием чата"}}) {
    SCOPED_TRACE(c.name);
    const bool same_key = c.newer == &a;
    std::future<testutil::Answer> older;
    {
      HeldBuild held;
      older = alice.h.start("room_timeline_subscribe", {{"roomId", a.str()}});
      ASSERT_TRUE(held.entered());
      auto newer = alice.call("room_timeline_subscribe", {{"roomId", c.newer->str()}});
      ASSERT_TRUE(newer.ok) << newer.error();
      EXPECT_TRUE(row_with_body(newer.value, same_key ? "в A" : "в B"));
      if (same_key) {
        // The newer subscribe's switch replaced the older one's, which stopped its build.
        ASSERT_EQ(older.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_TRUE(held.stopped_by_context());
      } else {
        EXPECT_EQ(older.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        held.let_go();
        ASSERT_EQ(older.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_FALSE(held.stopped_by_context());
      }
    }
    auto old_answer = older.get();
    ASSERT_FALSE(old_answer.ok);
    EXPECT_EQ(old_answer.error(), c.answer);

    auto open = open_of(alice.h.state);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->room_id().str(), c.newer->str());
    open.reset();
    if (same_key) {
      EXPECT_EQ((*alice.h.state.timeline_stops.lock(Context::background()))->size(), 1u);
    }
    EXPECT_TRUE(subscribed_to_only(alice, *c.newer)) << alice.ss->request_body().dump();
    teardown_active_timeline(Context::background(), alice.h.state);
  }
}

// The stop switches of ended subscriptions go: 1,000 subscriptions (one room, a connection
// id each), some unsubscribed, some closed by the next one, some failing in their build; the
// map never holds more than the open one.
TEST_F(LiveIntegration, StopSwitchesOfEndedSubscriptionsGo) {
  User alice(m_hs, "live_stops");
  User bob(m_hs, "live_stops_b");
  const RoomId room = shared_room(alice, bob);
  bob.text(room, "раз");
  auto stops_held = [&] { return (*alice.h.state.timeline_stops.lock(Context::background()))->size(); };
  std::atomic<bool> fail_build{false};
  set_live_build_hook([&](const Context& c, const std::string&) {
    if (fail_build.load()) c.cancel();
  });
  size_t most = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string conn = "conn-" + std::to_string(i);
    fail_build.store(i % 10 == 9);
    auto a = alice.call("room_timeline_subscribe", {{"roomId", room.str()}, {"connId", conn}});
    EXPECT_EQ(a.ok, i % 10 != 9) << i << ": " << a.error();
    if (i % 3 == 0) (void)alice.call("room_timeline_unsubscribe", {{"roomId", room.str()}, {"connId", conn}});
    most = std::max(most, stops_held());
  }
  set_live_build_hook({});
  EXPECT_LE(most, 1u);
  auto last = alice.call("room_timeline_subscribe", {{"roomId", room.str()}, {"connId", "last"}});
  ASSERT_TRUE(last.ok) << last.error();
  EXPECT_EQ(stops_held(), 1u);
  (void)alice.call("room_timeline_unsubscribe", {{"roomId", room.str()}, {"connId", "last"}});
  EXPECT_EQ(stops_held(), 0u);
  EXPECT_FALSE(open_of(alice.h.state));
}

}  // namespace
}  // namespace mvx::timeline
