// The room-list commands against the real homeserver: two users exchange messages and the
// list, previews (with edits and redactions) and unread counts follow; tags, pins, archive
// and the unread mark round trip through sync; membership checks. The list and membership
// tests run three ways: over a connection of the test's own that asks for every member, and
// over start_sync's own engine (its list with lazily loaded members), the sync service and the
// raw connection, as the application syncs.
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "platform/matrix/account_actions.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/sliding_sync.h"
#include "platform/matrix/integration_support.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "support/wait_until.h"
#include "sync/client_sync.h"
#include "sync/commands.h"
#include "sync/engine.h"
#include "sync/people.h"

namespace mvx::sync {
namespace {

using namespace matrix;
using namespace matrix::sync;
using matrix::tesths::test_ctx;

// How a user's store is kept current: a connection of the test's own, driven by the test, or
// the application's engine started by start_sync (the sync service, or the raw connection).
enum class Sync { TestConnection, Service, Raw };
std::string sync_name(Sync how) {
  switch (how) {
    case Sync::Service: return "SyncService";
    case Sync::Raw: return "Raw";
    default: return "TestConnection";
  }
}
void PrintTo(Sync how, std::ostream* out) { *out << sync_name(how); }

// One signed-in user: the client, its per-client RoomStore kept current by sync, and a
// dispatcher with the room-list commands and this client installed.
struct User {
  testutil::TempDir dir;
  tesths::SignedIn in;
  std::shared_ptr<RoomStore> rooms;
  std::shared_ptr<SlidingSync> ss;
  std::optional<SlidingSync::Stream> stream;
  testutil::DispatchHarness h{false};
  const Sync how;

  User(const tesths::Homeserver& hs, const std::string& prefix, Sync sync = Sync::TestConnection) : how(sync) {
    in = tesths::sign_in_new_user(hs, dir.path() / "store", prefix);
    rooms = *rooms_for(test_ctx(), in.client);
    register_roomlist_commands(h.registry);
    session::set_client(h.state, in.client);
    if (how != Sync::TestConnection) {
      register_engine_commands(h.registry);
      auto started = h.call("start_sync");
      EXPECT_TRUE(started.ok) << started.error();
      return;
    }
    SlidingSyncConfig cfg{.connection_id = "roomlist-test", .poll_timeout = std::chrono::milliseconds(500)};
    cfg.extensions = {.to_device = false, .e2ee = false, .account_data = true, .receipts = true};
    cfg.lists.push_back({.name = "all", .batch_size = 100, .timeline_limit = 5,
                         .required_state = {{"m.room.name", ""}, {"m.room.encryption", ""}, {"m.room.power_levels", ""},
                                            {"m.room.create", ""}, {"m.room.member", "*"}, {"m.space.child", "*"}}});
    ss = *SlidingSync::build(test_ctx(), rooms, cfg);
    stream.emplace(ss->stream());
  }
  ~User() {
    if (how != Sync::TestConnection) shutdown_sync(h.state);
    session::set_client(h.state, nullptr);
    if (how != Sync::TestConnection && in.client) forget_client_sync(in.client.get());
  }

  Client& client() { return *in.client; }
  std::string id() const { return in.user.user_id; }

  // Syncs until `done` holds: at most 30 rounds of the test's connection, or as long as a
  // loaded machine may take the engine to bring it.
  bool sync_until(const std::function<bool()>& done) {
    if (how != Sync::TestConnection) return testutil::wait_until(done, std::chrono::seconds(90), std::chrono::milliseconds(50));
    for (int i = 0; i < 30; ++i) {
      if (done()) return true;
      auto r = stream->next(test_ctx());
      if (!r.ok()) return false;
    }
    return done();
  }

  testutil::Answer call(const std::string& cmd, app::Json args = app::Json::object()) {
    return h.call(cmd, std::move(args), {}, std::chrono::seconds(30));
  }
  app::Json row(const std::string& room) {
    auto a = call("list_rooms");
    EXPECT_TRUE(a.ok) << a.error();
    for (const auto& r : a.value)
      if (r["id"] == room) return r;
    return nullptr;
  }
  app::Json preview(const std::string& room) {
    auto a = call("room_previews", {{"roomIds", {room}}});
    EXPECT_TRUE(a.ok) << a.error();
    return a.value.size() == 1 ? a.value[0] : app::Json(nullptr);
  }
};

class RoomListIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
    PeopleConfig people;
    people.homeserver_origin = "http://" + m_hs.server_name;
    set_people_config(people);
  }
  void TearDown() override { reset_people_config(); }

  RoomId shared_room(User& a, User& b, std::optional<std::string> name) {
    CreateRoomOptions opt;
    opt.preset = RoomPreset::PrivateChat;
    opt.invite = {*UserId::parse(b.id())};
    opt.name = name;
    auto room = create_room(test_ctx(), a.client(), opt);
    EXPECT_TRUE(room.ok()) << room.error().message;
    EXPECT_TRUE(join_room(test_ctx(), b.client(), room->str()).ok());
    return *room;
  }

  tesths::Homeserver m_hs;
};

// The same over each way of syncing.
class RoomListSyncIntegration : public RoomListIntegration, public ::testing::WithParamInterface<Sync> {
 protected:
  void SetUp() override {
    if (GetParam() == Sync::Raw)
      ::setenv("MORVEX_USE_RLS", "0", 1);
    else
      ::unsetenv("MORVEX_USE_RLS");
    set_engine_timings({.heartbeat_period = std::chrono::milliseconds(500),
                        .health_poll = std::chrono::milliseconds(500),
                        .invite_sweep_period = std::chrono::hours(1),
                        .backoff_unit = std::chrono::milliseconds(100),
                        .service_poll_timeout = std::chrono::milliseconds(1500),
                        .raw_poll_timeout = std::chrono::milliseconds(1500),
                        .request_deadline = std::chrono::seconds(30)});
    RoomListIntegration::SetUp();
  }
  void TearDown() override {
    RoomListIntegration::TearDown();
    set_engine_timings({});
    ::unsetenv("MORVEX_USE_RLS");
  }
  bool engine() const { return GetParam() != Sync::TestConnection; }
};

TEST_P(RoomListSyncIntegration, MessagesFlowIntoListPreviewsAndCounts) {
  User alice(m_hs, "rl_alice", GetParam());
  User bob(m_hs, "rl_bob", GetParam());
  const RoomId room = shared_room(alice, bob, std::nullopt);
  const std::string id = room.str();

  ASSERT_TRUE(send_text(test_ctx(), alice.client(), room, "a1", "от Алисы").ok());
  auto hello = send_text(test_ctx(), bob.client(), room, "b1", "привет");
  ASSERT_TRUE(hello.ok());
  ASSERT_TRUE(alice.sync_until([&] {
    auto r = alice.rooms->room(id);
    return r && r->info().joined_members_count() == 2 && r->info().latest_event &&
           string_member((*r->info().latest_event)["content"], "body") == "привет";
  }));

  auto row = alice.row(id);
  ASSERT_TRUE(row.is_object());
  EXPECT_EQ(row["kind"], "room");
  EXPECT_EQ(row["members"], 2);
  EXPECT_EQ(row["dmUserId"], bob.id());
  EXPECT_TRUE(row["recency"].is_number_unsigned());

  auto p = alice.preview(id);
  EXPECT_EQ(p["preview"], "привет");  // two members: no sender prefix
  EXPECT_EQ(p["lastEventId"], hello->str());
  EXPECT_EQ(p["mine"], false);

  auto counts = alice.call("room_unread_counts");
  ASSERT_TRUE(counts.ok) << counts.error();
  bool found = false;
  for (const auto& c : counts.value["counts"]) {
    if (c["room_id"] != id) continue;
    found = true;
    EXPECT_GE(c["notif"].get<uint64_t>(), 1u);
    EXPECT_EQ(c["tail_mine"], false);
  }
  EXPECT_TRUE(found) << counts.value.dump();

  // Bob edits his message: the preview shows the new text with the message's own id.
  Json edit = {{"msgtype", "m.text"}, {"body", "* привет всем"},
               {"m.new_content", {{"msgtype", "m.text"}, {"body", "привет всем"}}},
               {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", hello->str()}}}};
  ASSERT_TRUE(send_message_event(test_ctx(), bob.client(), room, "m.room.message", "b2", edit).ok());
  p = alice.preview(id);
  EXPECT_EQ(p["preview"], "привет всем");
  EXPECT_EQ(p["lastEventId"], hello->str());

  // Bob redacts it: the older message shows, and it is Alice's own.
  ASSERT_TRUE(redact_event(test_ctx(), bob.client(), room, *hello, "b3").ok());
  p = alice.preview(id);
  EXPECT_EQ(p["preview"], "от Алисы");
  EXPECT_EQ(p["mine"], true);
  // A direct chat with a known peer: the own last message carries its time.
  EXPECT_EQ(p["myLastTs"], p["ts"]);

  // In a group, a message of another member carries the sender's name.
  User carol(m_hs, "rl_carol", GetParam());
  ASSERT_TRUE(invite_user(test_ctx(), alice.client(), room, *UserId::parse(carol.id())).ok());
  ASSERT_TRUE(join_room(test_ctx(), carol.client(), id).ok());
  ASSERT_TRUE(set_display_name(test_ctx(), carol.client(), "Кэрол").ok());
  ASSERT_TRUE(send_text(test_ctx(), carol.client(), room, "c1", "я тут").ok());
  ASSERT_TRUE(alice.sync_until([&] { return alice.rooms->room(id)->info().joined_members_count() == 3; }));
  ASSERT_TRUE(alice.sync_until([&] {
    auto m = alice.rooms->room(id)->info().member(carol.id());
    return m && m->display_name == "Кэрол";
  }));
  EXPECT_EQ(alice.preview(id)["preview"], "Кэрол: я тут");
}

TEST_F(RoomListIntegration, TagsPinsArchiveAndUnreadMarkRoundTrip) {
  User alice(m_hs, "rl_tagger");
  User bob(m_hs, "rl_peer");
  const RoomId room = shared_room(alice, bob, std::string("Теги"));
  const std::string id = room.str();
  ASSERT_TRUE(alice.sync_until([&] { return alice.rooms->room(id).has_value(); }));

  auto tags = [&] { return alice.rooms->room(id)->info().tags().value_or(RoomTags{}); };

  ASSERT_TRUE(alice.call("set_chat_archive", {{"roomId", id}, {"on", true}}).ok);
  ASSERT_TRUE(alice.sync_until([&] { return tags().contains("m.lowpriority"); }));
  EXPECT_EQ(alice.row(id)["archived"], true);

  // Pinning an archived chat restores it.
  ASSERT_TRUE(alice.call("set_chat_pin", {{"roomId", id}, {"on", true}, {"order", 0.5}}).ok);
  ASSERT_TRUE(alice.sync_until([&] { return tags().contains("m.favourite") && !tags().contains("m.lowpriority"); }));
  auto row = alice.row(id);
  EXPECT_EQ(row["pinned"], true);
  EXPECT_EQ(row["pinOrder"], 0.5);
  EXPECT_EQ(row["archived"], false);

  // Archiving a pinned chat unpins it; restoring does not pin it again.
  ASSERT_TRUE(alice.call("set_chat_archive", {{"roomId", id}, {"on", true}}).ok);
  ASSERT_TRUE(alice.sync_until([&] { return tags().contains("m.lowpriority") && !tags().contains("m.favourite"); }));
  ASSERT_TRUE(alice.call("set_chat_archive", {{"roomId", id}, {"on", false}}).ok);
  ASSERT_TRUE(alice.sync_until([&] { return !tags().contains("m.lowpriority"); }));
  row = alice.row(id);
  EXPECT_EQ(row["pinned"], false);
  EXPECT_EQ(row["archived"], false);

  // Any tag by name, with an integer order.
  ASSERT_TRUE(alice.call("set_room_tag", {{"roomId", id}, {"tag", "u.работа"}, {"order", 2}}).ok);
  ASSERT_TRUE(alice.sync_until([&] { return tags().contains("u.работа"); }));
  EXPECT_EQ(tags().at("u.работа"), 2.0);
  EXPECT_EQ(alice.row(id)["folders"], app::Json::array({"u.работа"}));
  ASSERT_TRUE(alice.call("delete_room_tag", {{"roomId", id}, {"tag", "u.работа"}}).ok);
  ASSERT_TRUE(alice.sync_until([&] { return !tags().contains("u.работа"); }));

  ASSERT_TRUE(alice.call("set_room_unread", {{"roomId", id}, {"unread", true}}).ok);
  ASSERT_TRUE(alice.sync_until([&] { return alice.rooms->room(id)->info().marked_unread(); }));
  EXPECT_EQ(alice.row(id)["markedUnread"], true);
  ASSERT_TRUE(alice.call("set_room_unread", {{"roomId", id}, {"unread", false}}).ok);
  ASSERT_TRUE(alice.sync_until([&] { return !alice.rooms->room(id)->info().marked_unread(); }));
}

TEST_P(RoomListSyncIntegration, MembershipChecks) {
  User alice(m_hs, "rl_owner", GetParam());
  User bob(m_hs, "rl_leaver", GetParam());
  User carol(m_hs, "rl_invitee", GetParam());
  const RoomId room = shared_room(alice, bob, std::string("Членство"));
  const std::string id = room.str();
  ASSERT_TRUE(invite_user(test_ctx(), alice.client(), room, *UserId::parse(carol.id())).ok());

  ASSERT_TRUE(bob.sync_until([&] { return bob.rooms->room(id).has_value(); }));
  EXPECT_EQ(bob.call("is_joined_room", {{"roomId", id}}).value, true);
  EXPECT_EQ(bob.call("room_membership_lost", {{"roomId", id}}).value, false);

  if (engine()) {
    // The application joins a group invitation by its default policy: the invitee's checks
    // follow the join.
    ASSERT_TRUE(carol.sync_until([&] {
      auto r = carol.rooms->room(id);
      return r && r->membership() == Membership::Joined;
    }));
    EXPECT_EQ(carol.call("is_joined_room", {{"roomId", id}}).value, true);
  } else {
    ASSERT_TRUE(carol.sync_until([&] { return carol.rooms->room(id).has_value(); }));
    EXPECT_EQ(carol.call("is_joined_room", {{"roomId", id}}).value, false);
  }
  EXPECT_EQ(carol.call("room_membership_lost", {{"roomId", id}}).value, false);

  // Bob leaves: the server says so before (and after) his local state does.
  ASSERT_TRUE(leave_room(test_ctx(), bob.client(), room).ok());
  EXPECT_EQ(bob.call("room_membership_lost", {{"roomId", id}}).value, true);
  ASSERT_TRUE(bob.sync_until([&] { return bob.rooms->room(id)->membership() != Membership::Joined; }));
  EXPECT_EQ(bob.call("is_joined_room", {{"roomId", id}}).value, false);

  EXPECT_EQ(alice.call("is_joined_room", {{"roomId", "!never:" + m_hs.server_name}}).value, false);
  EXPECT_EQ(alice.call("room_membership_lost", {{"roomId", "!never:" + m_hs.server_name}}).value, false);
}

INSTANTIATE_TEST_SUITE_P(Sync, RoomListSyncIntegration,
                         ::testing::Values(Sync::TestConnection, Sync::Service, Sync::Raw),
                         [](const auto& info) { return sync_name(info.param); });

}  // namespace
}  // namespace mvx::sync
