// RoomStore over a real client store (no homeserver): captured answers applied in order,
// persistence across a restart, handlers, the update broadcast and the encryption hook.
#include "platform/matrix/sync/room_store.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/failure.h"
#include "support/wait_until.h"
#include "sync_test_support.h"

namespace mvx::matrix::sync {
namespace {

using namespace testing;

TEST(RoomStore, CapturedAnswersLandInTheRoomModel) {
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kAlice));
  ASSERT_TRUE(rooms);
  std::vector<std::vector<std::string>> typing;
  rooms->handlers().add_typing_handler([&](const Room& room, const std::vector<std::string>& users) {
    EXPECT_EQ(room.id(), kRoom1);
    typing.push_back(users);
  });
  std::vector<std::string> messages;
  rooms->handlers().add_message_handler([&](const Room&, const TimelineEvent& ev) {
    messages.push_back(ev.effective().body().value_or("<none>"));
  });

  auto first = apply_ok(*rooms, parsed_fixture("alice_initial.json"), {.required_state_covers_encryption = true});
  ASSERT_EQ(first.changed_rooms.size(), 1u);
  auto room = rooms->room(kRoom1);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->membership(), Membership::Joined);
  EXPECT_EQ(room->display_name().text, "Test room");
  EXPECT_EQ(room->info().topic(), "a topic");
  EXPECT_EQ(room->info().encryption_state(), EncryptionState::NotEncrypted);
  EXPECT_EQ(room->info().room_version(), "12");
  EXPECT_EQ(room->own_power_level(), (PowerLevel{kMaxPowerLevel, true}));  // v12 creator
  EXPECT_EQ(room->info().active_members_count(), 2);
  EXPECT_EQ(room->info().recency_stamp, 11);
  EXPECT_EQ(messages, std::vector<std::string>{"hello bob"});

  apply_ok(*rooms, parsed_fixture("alice_incremental.json"));
  room = rooms->room(kRoom1);
  const RoomInfo& info = room->info();
  EXPECT_EQ(room->display_name().text, "Renamed room");
  auto pl = info.power_levels();
  ASSERT_TRUE(pl.ok());
  EXPECT_EQ(pl->user_level(kBob).value, 50);
  EXPECT_EQ(info.member(kBob)->membership, "join");
  EXPECT_EQ(info.joined_members_count(), 2);
  EXPECT_EQ(typing, std::vector<std::vector<std::string>>{{kBob}});
  ASSERT_TRUE(info.receipt("m.read", kUnthreadedReceipt, kBob));
  EXPECT_EQ(info.receipt("m.read", kUnthreadedReceipt, kBob)->event_id, "$HNYnE6g7JTCEb82USz-Gs60A3S-2xO9rsMrA3ojVrj0");
  EXPECT_EQ(info.tags()->at("u.work"), 0.25);
  EXPECT_TRUE(info.marked_unread());
  // "oops" arrived already redacted: the latest message is bob's greeting, unread by alice.
  EXPECT_EQ(string_member((*info.latest_event)["content"], "body"), "hi alice");
  EXPECT_EQ(info.unread_messages, 1);
  EXPECT_EQ(info.recency_stamp, 16);
  EXPECT_EQ(messages, (std::vector<std::string>{"hello bob", "hi alice", "<none>"}));
}

TEST(RoomStore, RoomsAndAccountDataSurviveARestart) {
  testutil::TempDir dir;
  {
    auto rooms = open_rooms(restored_client(dir.path(), kAlice));
    ASSERT_TRUE(rooms);
    apply_ok(*rooms, parsed_fixture("alice_two_rooms.json"), {.required_state_covers_encryption = true});
    ASSERT_EQ(rooms->room_count(), 2u);
  }
  auto client = restored_client(dir.path(), kAlice);
  auto rooms = open_rooms(client);
  ASSERT_TRUE(rooms);
  EXPECT_EQ(rooms->skipped_records(), 0u);
  ASSERT_EQ(rooms->joined_rooms().size(), 2u);
  auto dm = rooms->room(kDmRoom);
  ASSERT_TRUE(dm);
  EXPECT_EQ(dm->display_name(), (RoomDisplayName{RoomDisplayName::Kind::Calculated, "bob1"}));
  EXPECT_EQ(dm->direct_targets(), std::vector<std::string>{kBob});
  EXPECT_EQ(dm->info().encryption_state(), EncryptionState::Encrypted);
  EXPECT_EQ(rooms->room(kRoom1)->display_name().text, "Renamed room");
  EXPECT_TRUE(rooms->global_account_data("m.push_rules").has_value());

  // A damaged record is skipped, not fatal.
  ASSERT_TRUE(client->store().put(ctx(), std::string(kRoomKeyPrefix) + "!broken:x", "{not json").ok());
  ASSERT_TRUE(client->store().put(ctx(), std::string(kRoomKeyPrefix) + "!other:x", R"({"v":1,"room_id":"!else:x","membership":"join"})").ok());
  auto again = open_rooms(client);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->skipped_records(), 2u);
  EXPECT_EQ(again->room_count(), 2u);
}

TEST(RoomStore, InvitationsCarryStrippedStateUntilJoinedOrLeft) {
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kBob));
  ASSERT_TRUE(rooms);
  std::vector<std::string> stripped;
  rooms->handlers().add_stripped_member_handler([&](const Room& room, const Event& ev) {
    EXPECT_EQ(room.membership(), Membership::Invited);
    stripped.push_back(ev.state_key().value_or(""));
  });
  apply_ok(*rooms, parsed_fixture("bob_invite.json"));
  ASSERT_EQ(rooms->invited_rooms().size(), 1u);
  auto inv = rooms->invited_rooms()[0];
  EXPECT_TRUE(inv.info().stripped_state);
  EXPECT_EQ(inv.display_name().text, "Test room");
  EXPECT_EQ(inv.info().inviter(kBob), kAlice);
  EXPECT_EQ(stripped, (std::vector<std::string>{kAlice, kBob}));

  // Bob joined, then left room 1, and joined the DM in the meantime.
  apply_ok(*rooms, parsed_fixture("bob_leave_and_dm.json"));
  EXPECT_TRUE(rooms->invited_rooms().empty());
  ASSERT_EQ(rooms->left_rooms().size(), 1u);
  EXPECT_EQ(rooms->left_rooms()[0].id(), kRoom1);
  EXPECT_FALSE(rooms->left_rooms()[0].info().stripped_state);
  ASSERT_EQ(rooms->joined_rooms().size(), 1u);
  EXPECT_EQ(rooms->joined_rooms()[0].display_name().text, "alice1");
}

TEST(RoomStore, HandlersMayBeRemovedWhileDispatching) {
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kAlice));
  ASSERT_TRUE(rooms);
  auto& h = rooms->handlers();
  int a_calls = 0, b_calls = 0, thrower_calls = 0;
  HandlerId b = 0;
  HandlerId a = 0;
  h.add_timeline_handler([&](const Room&, const TimelineEvent&) {
    ++thrower_calls;
    throw std::runtime_error("handler failure");
  });
  a = h.add_timeline_handler([&](const Room&, const TimelineEvent&) {
    ++a_calls;
    h.remove(b);  // b comes later in this very dispatch
    h.remove(a);  // and a removes itself
  });
  b = h.add_timeline_handler([&](const Room&, const TimelineEvent&) { ++b_calls; });
  apply_ok(*rooms, parsed_fixture("alice_initial.json"));
  EXPECT_EQ(a_calls, 1);
  EXPECT_EQ(b_calls, 0);
  EXPECT_EQ(thrower_calls, 10);  // every timeline event, despite throwing
  EXPECT_FALSE(h.remove(a));
  EXPECT_EQ(h.size(), 1u);
}

// A throwing handler is reported to the runtime's failure hook (which the application points at
// its panic log), once per throw, while the dispatch goes on to the other handlers.
TEST(RoomStore, HandlerFailuresReachTheTaskFailureHook) {
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kAlice));
  ASSERT_TRUE(rooms);
  std::vector<std::string> reported;
  rt::set_task_failure_hook([&](std::string_view what) { reported.emplace_back(what); });
  auto& h = rooms->handlers();
  h.add_message_handler([](const Room&, const TimelineEvent&) { throw std::runtime_error("message handler broke"); });
  h.add_typing_handler([](const Room&, const std::vector<std::string>&) { throw 42; });
  int later = 0;
  h.add_message_handler([&](const Room&, const TimelineEvent&) { ++later; });
  apply_ok(*rooms, parsed_fixture("alice_initial.json"), {.required_state_covers_encryption = true});
  apply_ok(*rooms, parsed_fixture("alice_incremental.json"));
  rt::set_task_failure_hook({});
  EXPECT_GE(later, 1);
  EXPECT_EQ(std::count(reported.begin(), reported.end(), "sync event handler: message handler broke"), later);
  EXPECT_EQ(std::count(reported.begin(), reported.end(), "sync event handler: unknown exception"), 1);  // one typing update
  EXPECT_EQ(reported.size(), static_cast<size_t>(later) + 1);
}

TEST(RoomStore, UpdatesAreBroadcastWithLagReporting) {
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kAlice));
  ASSERT_TRUE(rooms);
  auto rx = rooms->subscribe_updates();
  apply_ok(*rooms, parsed_fixture("alice_initial.json"));
  auto item = rx.try_recv();
  ASSERT_TRUE(item.has_value());
  auto& updates = std::get<0>(*item);
  ASSERT_EQ(updates->rooms.size(), 1u);
  EXPECT_TRUE(updates->rooms[0].initial);
  EXPECT_EQ(updates->rooms[0].timeline.size(), 10u);

  for (int i = 0; i < 70; ++i) apply_ok(*rooms, parsed(R"({"pos":"p","rooms":{}})"));
  auto lagged = rx.try_recv();
  ASSERT_TRUE(lagged.has_value());
  ASSERT_EQ(lagged->index(), 1u);
  EXPECT_EQ(std::get<1>(*lagged).count, 6u);
}

// The share of an answer applied while no engine is installed outlives a restart (the answer's
// position is saved with it): the next start's collector hands it over, until it is forgotten.
TEST(RoomStore, EncryptionShareGoesToTheHookAndSurvivesARestart) {
  testutil::TempDir dir;
  const auto ctx = Context::background().with_timeout(std::chrono::seconds(10));
  {
    auto rooms = open_rooms(restored_client(dir.path(), kAlice));
    ASSERT_TRUE(rooms);
    apply_ok(*rooms, parsed(R"({"pos":"p","extensions":{
        "to_device":{"next_batch":"5","events":[{"type":"m.room_key_request","sender":"@b:x","content":{}}]},
        "e2ee":{"device_lists":{"changed":["@b:x"],"left":["@c:x"]},"device_one_time_keys_count":{"signed_curve25519":7}}}})"));
  }
  for (int start = 0; start < 2; ++start) {
    auto rooms = open_rooms(restored_client(dir.path(), kAlice));
    ASSERT_TRUE(rooms);
    auto hook = std::dynamic_pointer_cast<CollectingEncryptionHook>(rooms->encryption_hook());
    ASSERT_TRUE(hook);
    if (start == 0) {
      // A user already listed is listed once, across the restart too.
      apply_ok(*rooms, parsed(R"({"pos":"q","extensions":{"e2ee":{"device_lists":{"changed":["@b:x","@b:x"],"left":["@c:x"]},
          "device_one_time_keys_count":{"signed_curve25519":9}}}})"));
      auto got = hook->take(ctx);
      ASSERT_EQ(got.to_device_events.size(), 1u);
      EXPECT_EQ(got.to_device_events[0].type(), "m.room_key_request");
      EXPECT_EQ(got.device_lists_changed, std::vector<std::string>{"@b:x"});
      EXPECT_EQ(got.device_lists_left, std::vector<std::string>{"@c:x"});
      EXPECT_EQ(got.one_time_keys_count.at("signed_curve25519"), 9);
      EXPECT_TRUE(hook->take(ctx).to_device_events.empty());
      ASSERT_TRUE(hook->forget_stored(ctx).ok());
    } else {
      // Forgotten once taken and kept: the next start has nothing.
      auto got = hook->take(ctx);
      EXPECT_TRUE(got.to_device_events.empty());
      EXPECT_TRUE(got.device_lists_changed.empty());
    }
  }
}

// An answer whose transaction fails is not applied and comes again: its share is kept once,
// in memory and in the store.
TEST(RoomStore, EncryptionShareOfAnAnswerThatFailedIsKeptOnce) {
  testutil::TempDir dir;
  const auto ctx = Context::background().with_timeout(std::chrono::seconds(10));
  const std::string answer = R"({"pos":"p","extensions":{
      "to_device":{"next_batch":"5","events":[{"type":"m.room_key_request","sender":"@b:x","content":{}}]},
      "e2ee":{"device_lists":{"changed":["@b:x"],"left":["@c:x"]}}}})";
  {
    auto rooms = open_rooms(restored_client(dir.path(), kAlice));
    ASSERT_TRUE(rooms);
    // A write of the reserved key fails the whole transaction.
    auto failed = rooms->apply(ctx, parsed(answer), {}, {{"cipher", std::string("x")}});
    ASSERT_FALSE(failed.ok());
  }
  {
    // Nothing of the failed answer reached the store.
    auto rooms = open_rooms(restored_client(dir.path(), kAlice));
    ASSERT_TRUE(rooms);
    auto hook = std::dynamic_pointer_cast<CollectingEncryptionHook>(rooms->encryption_hook());
    ASSERT_TRUE(hook);
    ASSERT_FALSE(rooms->apply(ctx, parsed(answer), {}, {{"cipher", std::string("x")}}).ok());
    apply_ok(*rooms, parsed(answer));  // sent again, and kept this time
    auto got = hook->take(ctx);
    EXPECT_EQ(got.to_device_events.size(), 1u);
    EXPECT_EQ(got.device_lists_changed, std::vector<std::string>{"@b:x"});
    EXPECT_EQ(got.device_lists_left, std::vector<std::string>{"@c:x"});
  }
  auto rooms = open_rooms(restored_client(dir.path(), kAlice));
  ASSERT_TRUE(rooms);
  auto got = std::dynamic_pointer_cast<CollectingEncryptionHook>(rooms->encryption_hook())->take(ctx);
  EXPECT_EQ(got.to_device_events.size(), 1u);
  EXPECT_EQ(got.device_lists_changed, std::vector<std::string>{"@b:x"});
}

// Holds an answer's share until let go, then hands it to the collector it wraps.
class HeldHook final : public EncryptionSyncHook {
 public:
  explicit HeldHook(std::shared_ptr<CollectingEncryptionHook> inner) : m_inner(std::move(inner)) {}
  Status on_encryption_sync(const Context& ctx, EncryptionSyncData data) override {
    {
      std::unique_lock l(m_mu);
      m_entered = true;
      m_cv.wait(l, [&] { return m_released; });
    }
    return m_inner->on_encryption_sync(ctx, std::move(data));
  }
  bool entered() {
    std::lock_guard l(m_mu);
    return m_entered;
  }
  void release() {
    std::lock_guard l(m_mu);
    m_released = true;
    m_cv.notify_all();
  }

 private:
  std::shared_ptr<CollectingEncryptionHook> m_inner;
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_entered = false;
  bool m_released = false;
};

// The types of the to-device events handed over, in order.
class RecordingHook final : public EncryptionSyncHook {
 public:
  Status on_encryption_sync(const Context&, EncryptionSyncData data) override {
    std::lock_guard l(m_mu);
    for (const auto& ev : data.to_device_events) m_types.push_back(ev.type());
    return ok_status();
  }
  std::vector<std::string> types() {
    std::lock_guard l(m_mu);
    return m_types;
  }

 private:
  std::mutex m_mu;
  std::vector<std::string> m_types;
};

// An engine installed while an answer's share is being handed to the collector: the install
// waits for it, so taking what the collector holds takes that share too, and every to-device
// event reaches the engine exactly once.
TEST(RoomStore, EncryptionHookInstalledDuringAnApplyGetsEveryShareOnce) {
  testutil::TempDir dir;
  const auto ctx = Context::background().with_timeout(std::chrono::seconds(30));
  auto client = restored_client(dir.path(), kAlice);
  auto rooms = open_rooms(client);
  ASSERT_TRUE(rooms);
  auto collector = std::make_shared<CollectingEncryptionHook>(client);
  auto held = std::make_shared<HeldHook>(collector);
  rooms->set_encryption_hook(held);
  auto engine = std::make_shared<RecordingHook>();
  auto share = [](const std::string& pos, const std::string& type) {
    return parsed(R"({"pos":")" + pos + R"(","extensions":{"to_device":{"next_batch":")" + pos +
                  R"(","events":[{"type":")" + type + R"(","sender":"@b:x","content":{}}]}}})");
  };

  std::thread applier([&] { apply_ok(*rooms, share("1", "m.first")); });
  ASSERT_TRUE(testutil::wait_until([&] { return held->entered(); }));
  std::atomic<bool> installed{false};
  std::thread installer([&] {
    rooms->set_encryption_hook(engine);
    auto got = collector->take(ctx);
    EncryptionSyncData data;
    data.to_device_events = std::move(got.to_device_events);
    if (!data.to_device_events.empty()) {
      EXPECT_TRUE(engine->on_encryption_sync(ctx, std::move(data)).ok());
    }
    EXPECT_TRUE(collector->forget_stored(ctx).ok());
    installed = true;
  });
  // Room for the install to overtake the share in flight, were it not held back; a hook
  // replaced in the middle of a hand-over would take nothing here and lose "m.first".
  (void)testutil::wait_until([&] { return installed.load(); }, std::chrono::milliseconds(500),
                             std::chrono::milliseconds(10));
  held->release();
  applier.join();
  installer.join();
  apply_ok(*rooms, share("2", "m.second"));

  EXPECT_EQ(engine->types(), (std::vector<std::string>{"m.first", "m.second"}));
  EXPECT_TRUE(collector->take(ctx).to_device_events.empty());
  // Nothing is left stored for a later collector either.
  rooms->set_encryption_hook(nullptr);
  auto later = std::dynamic_pointer_cast<CollectingEncryptionHook>(rooms->encryption_hook());
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->take(ctx).to_device_events.empty());
}

TEST(RoomStore, ExtensionDataForUnknownRoomsIsNotInvented) {
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kAlice));
  ASSERT_TRUE(rooms);
  auto r = apply_ok(*rooms, parsed(R"({"pos":"p","extensions":{"typing":{"rooms":{"!nobody:x":{"content":{"user_ids":["@b:x"]}}}},
      "account_data":{"rooms":{"!nobody:x":[{"type":"m.tag","content":{}}]}}}})"));
  EXPECT_TRUE(r.changed_rooms.empty());
  EXPECT_EQ(rooms->room_count(), 0u);
}

// The receipts of an answer go in before its events are bounded: a receipt of ours on an event
// the bounds drop (here the oldest of more member events than the room keeps) still reads what
// came before it.
TEST(RoomStore, AReceiptOfTheSameAnswerReadsWhatTheBoundsDrop) {
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kAlice));
  ASSERT_TRUE(rooms);
  const std::string room = "!r:localhost";
  auto message = [](const std::string& id) {
    return Json{{"type", "m.room.message"}, {"event_id", id}, {"sender", "@bob:localhost"},
                {"content", {{"msgtype", "m.text"}, {"body", "x"}}}};
  };
  Json first = {{"pos", "1"},
                {"rooms", {{room, {{"initial", true},
                                   {"timeline", Json::array({Json{{"type", "m.room.member"}, {"state_key", kAlice},
                                                                  {"event_id", "$join"}, {"sender", kAlice},
                                                                  {"content", {{"membership", "join"}}}},
                                                             message("$1"), message("$2")})}}}}}};
  apply_ok(*rooms, parsed(first.dump()));
  ASSERT_EQ(rooms->room(room)->info().unread_messages, 2);
  Json churn = Json::array();
  for (int i = 0; i < 102; ++i) {
    const std::string user = "@u" + std::to_string(i) + ":localhost";
    churn.push_back({{"type", "m.room.member"}, {"state_key", user}, {"event_id", "$s" + std::to_string(i)},
                     {"sender", user}, {"content", {{"membership", "join"}}}});
  }
  Json second = {{"pos", "2"},
                 {"rooms", {{room, {{"timeline", churn}}}}},
                 {"extensions",
                  {{"receipts", {{"rooms", {{room, {{"type", "m.receipt"},
                                                    {"content", {{"$s0", {{"m.read", {{kAlice, {{"ts", 1}}}}}}}}}}}}}}}}}};
  apply_ok(*rooms, parsed(second.dump()));
  EXPECT_EQ(rooms->room(room)->info().unread_messages, 0);
}

}  // namespace
}  // namespace mvx::matrix::sync
