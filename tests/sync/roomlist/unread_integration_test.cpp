// Unread counts of the room list as the app keeps them, against the real homeserver: the user
// is signed in through the app with sync started, another user writes. Opening the room (the
// live timeline subscribes it with a larger timeline) leaves the counts as they were, and
// marking it read clears them, also when the newest event of the room is the user's own join;
// opening it notifies nothing again. A profile change of the user (a join that stays a join in
// every room) and a flood of state events leave the counts, and marking one room read clears
// that room alone. Opening a room after many messages and state events, a restart after a gap,
// and floods of reactions, beacons and edits lower no count either.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/matrix/account_actions.h"
#include "platform/matrix/integration_support.h"
#include "platform/matrix/room_actions.h"
#include "platform/runtime/test_util.h"
#include "support/engine_signin.h"
#include "sync/client_sync.h"
#include "timeline/live.h"

namespace mvx::sync {
namespace {

using namespace std::chrono_literals;
using matrix::tesths::test_ctx;
using OJson = nlohmann::ordered_json;

// Polls `pred` every 100 ms for up to 30 s.
bool eventually(const std::function<bool()>& pred) {
  return rt::testing::eventually(
      [&] {
        if (pred()) return true;
        std::this_thread::sleep_for(100ms);
        return false;
      },
      30s);
}

struct Counts {
  int64_t unread = -1, notif = -1;
  bool operator==(const Counts&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Counts& c) { return os << c.unread << "/" << c.notif; }

// With the sync service (false) and with the raw engine (true).
class UnreadIntegration : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam())
      ::setenv("MORVEX_USE_RLS", "0", 1);
    else
      ::unsetenv("MORVEX_USE_RLS");
    auto hs = matrix::tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
    m_client = testutil::sign_up_with_engine(h, m_hs, "unreader", m_me);
    ASSERT_TRUE(m_client);
    m_other = matrix::tesths::sign_in_new_user(m_hs, m_dir.path(), "writer");
    ASSERT_TRUE(m_other.client);
  }
  void TearDown() override {
    timeline::teardown_active_timeline(Context::background(), h.state);
    testutil::sign_out_for_test_end(h);
  }

  // A room the other user makes and invites us to.
  matrix::RoomId invited_room() {
    matrix::CreateRoomOptions opt;
    opt.preset = matrix::RoomPreset::PrivateChat;
    opt.name = "Непрочитанное";
    opt.invite = {*matrix::UserId::parse(m_me.user_id)};
    auto room = matrix::create_room(test_ctx(), *m_other.client, opt);
    EXPECT_TRUE(room.ok()) << room.error().message;
    return *room;
  }
  void join(const matrix::RoomId& room) { ASSERT_TRUE(matrix::join_room(test_ctx(), *m_client, room.str()).ok()); }
  std::string write(const matrix::RoomId& room, const std::string& body) {
    auto id = matrix::send_text(test_ctx(), *m_other.client, room, "w" + std::to_string(++m_txn), body);
    EXPECT_TRUE(id.ok()) << id.error().message;
    return id.ok() ? id->str() : "";
  }

  std::optional<Counts> counts(const matrix::RoomId& room) {
    auto a = h.call("list_rooms", OJson::object(), {}, 30s);
    EXPECT_TRUE(a.ok) << a.error();
    for (const auto& r : a.value)
      if (r["id"] == room.str()) return Counts{r["unread"].get<int64_t>(), r["notif"].get<int64_t>()};
    return std::nullopt;
  }
  // The row once it shows `want`, else its last counts.
  std::optional<Counts> counts_become(const matrix::RoomId& room, Counts want) {
    std::optional<Counts> last;
    eventually([&] {
      last = counts(room);
      return last == want;
    });
    return last;
  }
  // Lets the engine go through a few more answers.
  void settle() {
    auto synced = [&] {
      size_t n = 0;
      for (const auto& e : h.shell.events()) n += e.event == "synced";
      return n;
    };
    const size_t before = synced();
    EXPECT_TRUE(eventually([&] { return synced() >= before + 3; }));
  }
  size_t notifications() {
    size_t n = 0;
    for (const auto& e : h.shell.events()) n += e.event == "message-notify";
    return n;
  }

  testutil::DispatchHarness h;
  matrix::tesths::Homeserver m_hs;
  matrix::tesths::TestUser m_me;
  std::shared_ptr<matrix::Client> m_client;
  testutil::TempDir m_dir;
  matrix::tesths::SignedIn m_other;
  int m_txn = 0;
};

TEST_P(UnreadIntegration, OpeningLeavesTheCountsAndMarkingReadClearsThem) {
  const auto room = invited_room();
  join(room);
  write(room, "одно сообщение");
  ASSERT_EQ(counts_become(room, {1, 1}), (Counts{1, 1}));

  auto sub = h.call("room_timeline_subscribe", {{"roomId", room.str()}, {"connId", "c1"}}, {}, 60s);
  ASSERT_TRUE(sub.ok) << sub.error();
  settle();
  EXPECT_EQ(counts(room), (Counts{1, 1})) << "opening the room changed its counts";
  EXPECT_EQ(notifications(), 1u) << "the message was notified again when the room was opened";

  ASSERT_TRUE(h.call("mark_read", {{"roomId", room.str()}}, {}, 30s).ok);
  EXPECT_EQ(counts_become(room, {0, 0}), (Counts{0, 0}));

  // The next message counts again; opening and reading once more clear it.
  write(room, "второе");
  EXPECT_EQ(counts_become(room, {1, 1}), (Counts{1, 1}));
  const std::string third = write(room, "третье");
  EXPECT_EQ(counts_become(room, {2, 2}), (Counts{2, 2}));
  ASSERT_TRUE(h.call("mark_read", {{"roomId", room.str()}, {"eventId", third}}, {}, 30s).ok);
  EXPECT_EQ(counts_become(room, {0, 0}), (Counts{0, 0}));
}

TEST_P(UnreadIntegration, TheEndOfTheRoomReadByOwnJoinOwnMessageOrAReceiptOnAnyEvent) {
  // What came before our join is not unread: the join is the newest event of the room.
  const auto room = invited_room();
  write(room, "до вступления");
  join(room);
  ASSERT_TRUE(eventually([&] { return counts(room).has_value(); }));
  settle();
  EXPECT_EQ(counts(room), (Counts{0, 0}));

  // A state event of the other user after a message: marking the room read puts the receipt
  // on it, the newest event of the room.
  write(room, "после вступления");
  ASSERT_EQ(counts_become(room, {1, 1}), (Counts{1, 1}));
  ASSERT_TRUE(matrix::send_state_event(test_ctx(), *m_other.client, room, "m.room.topic", "", {{"topic", "тема"}}).ok());
  settle();
  EXPECT_EQ(counts(room), (Counts{1, 1}));
  ASSERT_TRUE(h.call("mark_read", {{"roomId", room.str()}}, {}, 30s).ok);
  EXPECT_EQ(counts_become(room, {0, 0}), (Counts{0, 0}));

  // Our own message after theirs reads them, with no receipt.
  write(room, "ещё");
  ASSERT_EQ(counts_become(room, {1, 1}), (Counts{1, 1}));
  ASSERT_TRUE(matrix::send_text(test_ctx(), *m_client, room, "own1", "моё").ok());
  EXPECT_EQ(counts_become(room, {0, 0}), (Counts{0, 0}));
}

TEST_P(UnreadIntegration, AProfileChangeLeavesTheCountsAndMarkingReadClearsOnlyItsRoom) {
  const auto a = invited_room();
  const auto b = invited_room();
  join(a);
  join(b);
  for (const auto& room : {a, b}) {
    write(room, "раз");
    write(room, "два");
  }
  ASSERT_EQ(counts_become(a, {2, 2}), (Counts{2, 2}));
  ASSERT_EQ(counts_become(b, {2, 2}), (Counts{2, 2}));

  // The new name puts our join-to-join member event into both rooms; a message after it in
  // each shows that the event came and read nothing.
  ASSERT_TRUE(matrix::set_display_name(test_ctx(), *m_client, "Новое имя").ok());
  for (const auto& room : {a, b}) write(room, "три");
  EXPECT_EQ(counts_become(a, {3, 3}), (Counts{3, 3})) << "the profile change read the room";
  EXPECT_EQ(counts_become(b, {3, 3}), (Counts{3, 3})) << "the profile change read the room";

  ASSERT_TRUE(h.call("mark_read", {{"roomId", a.str()}}, {}, 30s).ok);
  EXPECT_EQ(counts_become(a, {0, 0}), (Counts{0, 0}));
  settle();
  EXPECT_EQ(counts(b), (Counts{3, 3})) << "reading one room cleared another";
}

TEST_P(UnreadIntegration, StateEventsLeaveTheUnreadMessages) {
  const auto room = invited_room();
  join(room);
  write(room, "до состояния");
  ASSERT_EQ(counts_become(room, {1, 1}), (Counts{1, 1}));
  // More state events than the room keeps of its newest events (member churn, call
  // memberships, bridge state look like this), then a message: both messages count.
  // They go out five at a time, each five waited for in the room's state: a timeline with a
  // gap starts the count afresh, which is not what is tested here.
  auto rooms = sync::rooms_for(test_ctx(), m_client);
  ASSERT_TRUE(rooms.ok()) << rooms.error().message;
  auto churn_kept = [&] {
    auto r = (*rooms)->room(room.str());
    if (!r) return size_t{0};
    auto it = r->info().state.find("org.example.churn");
    return it == r->info().state.end() ? size_t{0} : it->second.size();
  };
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(matrix::send_state_event(test_ctx(), *m_other.client, room, "org.example.churn", "k" + std::to_string(i),
                                         {{"n", i}})
                    .ok());
    if (i % 5 == 4) {
      ASSERT_TRUE(eventually([&] { return churn_kept() == static_cast<size_t>(i + 1); }));
    }
  }
  write(room, "после состояния");
  EXPECT_EQ(counts_become(room, {2, 2}), (Counts{2, 2}));
  ASSERT_TRUE(h.call("mark_read", {{"roomId", room.str()}}, {}, 30s).ok);
  EXPECT_EQ(counts_become(room, {0, 0}), (Counts{0, 0}));
}

// Sends `events` from the other user, five at a time, each five waited for among the room's
// kept events, so that no answer has a gap (with a gap the count starts on top of what was
// kept, which is not what these tests look at).
class UnreadFloods : public UnreadIntegration {
 protected:
  using Send = std::function<std::string(int)>;  // sends the i-th event, answers its id
  bool kept(const matrix::RoomId& room, const std::string& event_id) {
    auto rooms = sync::rooms_for(test_ctx(), m_client);
    if (!rooms.ok()) return false;
    auto r = (*rooms)->room(room.str());
    if (!r) return false;
    const auto& recent = r->info().recent;
    return std::any_of(recent.begin(), recent.end(), [&](const auto& e) { return e.event_id == event_id; });
  }
  void send_in_fives(const std::vector<std::pair<matrix::RoomId, Send>>& rooms, int n) {
    for (int i = 0; i < n; i += 5) {
      for (const auto& [room, send] : rooms) {
        std::string last;
        for (int k = i; k < std::min(n, i + 5); ++k) last = send(k);
        ASSERT_FALSE(last.empty());
        ASSERT_TRUE(eventually([&] { return kept(room, last); })) << "event " << i << " never arrived";
      }
    }
  }
  Send messages_and_state(const matrix::RoomId& room) {
    return [this, room](int i) {
      if (i % 2 == 0) return write(room, "сообщение " + std::to_string(i));
      auto id = matrix::send_state_event(test_ctx(), *m_other.client, room, "org.example.churn", "k" + std::to_string(i),
                                         {{"n", i}});
      EXPECT_TRUE(id.ok()) << id.error().message;
      return id.ok() ? id->str() : std::string();
    };
  }
  std::string send_event(const matrix::RoomId& room, const std::string& type, const nlohmann::json& content) {
    auto id = matrix::send_message_event(test_ctx(), *m_other.client, room, type, "f" + std::to_string(++m_txn), content);
    EXPECT_TRUE(id.ok()) << id.error().message;
    return id.ok() ? id->str() : "";
  }
};

// Opening the room widens its timeline: the server sends the newest 100 events again, marked
// limited. They are the same events, and the older unread ones stay unread.
TEST_P(UnreadFloods, OpeningTheRoomKeepsItsCount) {
  const auto room = invited_room();
  join(room);
  ASSERT_NO_FATAL_FAILURE(send_in_fives({{room, messages_and_state(room)}}, 120));  // 60 messages, 60 state events
  ASSERT_EQ(counts_become(room, {60, 60}), (Counts{60, 60}));

  auto sub = h.call("room_timeline_subscribe", {{"roomId", room.str()}, {"connId", "c1"}}, {}, 60s);
  ASSERT_TRUE(sub.ok) << sub.error();
  settle();
  settle();
  EXPECT_EQ(counts(room), (Counts{60, 60})) << "opening the room lowered its count";
  ASSERT_TRUE(h.call("mark_read", {{"roomId", room.str()}}, {}, 30s).ok);
  EXPECT_EQ(counts_become(room, {0, 0}), (Counts{0, 0}));
}

// Sync stops with three unread; 40 state events and 12 messages come meanwhile; after the
// restart the room's newest events come after a gap, and count on top of the three.
TEST_P(UnreadFloods, ARestartAfterAGapCountsOnTopOfWhatWasUnread) {
  const auto room = invited_room();
  join(room);
  for (int i = 0; i < 3; ++i) write(room, "до остановки " + std::to_string(i));
  ASSERT_EQ(counts_become(room, {3, 3}), (Counts{3, 3}));

  sync::shutdown_sync(h.state);
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(matrix::send_state_event(test_ctx(), *m_other.client, room, "org.example.churn", "n" + std::to_string(i),
                                         {{"n", i}})
                    .ok());
  std::string last;
  for (int i = 0; i < 12; ++i) last = write(room, "пока нас не было " + std::to_string(i));
  ASSERT_TRUE(testutil::start_sync_with_engine(h));
  ASSERT_TRUE(eventually([&] { return kept(room, last); }));
  // The window of each engine's room list: every message of the night fits in the sync
  // service's 50, the newest 10 in the fallback engine's.
  const int64_t window = GetParam() ? 10 : 50;
  const int64_t want = 3 + std::min<int64_t>(12, window);
  EXPECT_EQ(counts_become(room, {want, want}), (Counts{want, want}));
  settle();
  EXPECT_EQ(counts(room), (Counts{want, want}));
}

// Reactions, live-location beacons and edits neither count nor read: 101 of each after two
// messages leave the two unread.
TEST_P(UnreadFloods, ReactionsBeaconsAndEditsLeaveTheUnreadMessages) {
  struct Row {
    const char* what;
    matrix::RoomId room;
    std::string target;
  };
  std::vector<Row> rows;
  for (const char* what : {"reactions", "beacons", "edits"}) {
    const auto room = invited_room();
    join(room);
    write(room, "первое");
    rows.push_back({what, room, write(room, "второе")});
  }
  for (const auto& r : rows) ASSERT_EQ(counts_become(r.room, {2, 2}), (Counts{2, 2})) << r.what;
  std::vector<std::pair<matrix::RoomId, Send>> floods;
  floods.emplace_back(rows[0].room, [&, target = rows[0].target, room = rows[0].room](int i) {
    return send_event(room, "m.reaction",
                      {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", std::to_string(i)}}}});
  });
  floods.emplace_back(rows[1].room, [&, target = rows[1].target, room = rows[1].room](int i) {
    return send_event(room, "org.matrix.msc3672.beacon",
                      {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", target}}},
                       {"org.matrix.msc3488.location", {{"uri", "geo:51.5,-0.1;u=" + std::to_string(i)}}},
                       {"org.matrix.msc3488.ts", 1700000000000 + i}});
  });
  floods.emplace_back(rows[2].room, [&, target = rows[2].target, room = rows[2].room](int i) {
    return send_event(room, "m.room.message",
                      {{"msgtype", "m.text"}, {"body", "* правка " + std::to_string(i)},
                       {"m.new_content", {{"msgtype", "m.text"}, {"body", "правка " + std::to_string(i)}}},
                       {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}});
  });
  ASSERT_NO_FATAL_FAILURE(send_in_fives(floods, 101));
  settle();
  for (const auto& r : rows) EXPECT_EQ(counts(r.room), (Counts{2, 2})) << r.what;
}

INSTANTIATE_TEST_SUITE_P(Engines, UnreadFloods, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Raw" : "SyncService"; });

INSTANTIATE_TEST_SUITE_P(Engines, UnreadIntegration, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Raw" : "SyncService"; });

}  // namespace
}  // namespace mvx::sync
