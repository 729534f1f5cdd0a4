// The sync layer against the test homeserver: two users, the sync service and the plain
// sliding-sync connection, state changes, invitations, typing, receipts, restarts, stop()
// and a revoked token.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/matrix/integration_support.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/sliding_sync.h"
#include "platform/matrix/sync/sync_service.h"
#include "support/private_proxy.h"

namespace mvx::matrix::sync {
namespace {

using tesths::sign_in_new_user;
using tesths::test_ctx;

// Polls `pred` until it holds or 30 s pass.
template <class P>
bool eventually(P pred) {
  // 3000 rounds of 10 ms add up to 30 s of sleeping; the time spent inside `pred` comes on top of
  // that.
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a condition that became true during the final sleep.
  return pred();
}

// One signed-in user with its room store and, if asked for, a running sync service. Members are
// destroyed in reverse order, so this struct lets go of the service first, then the store, then
// the client. `service` stays null when side() is called with `with_service` false.
struct Side {
  tesths::SignedIn signed_in;
  std::shared_ptr<RoomStore> rooms;
  std::shared_ptr<SyncService> service;
  // Dereferences without a check, so it may be called only after the sign-in in side() succeeded.
  Client& client() { return *signed_in.client; }
  std::string user() const { return signed_in.user.user_id; }
};

// Signs users in on the homeserver named by the environment and gives every test its own three
// temporary directories. gtest builds a new fixture object per test, so no client state on disk is
// carried from one test to the next.
class SyncIntegration : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can rely on m_hs being
  // filled in.
  void SetUp() override {
    auto hs = tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
  }

  // `via`: the URL the client talks to the homeserver through (a proxy of the test's own).
  Side side(const std::filesystem::path& dir, std::string_view prefix, bool with_service = true, const std::string& via = {}) {
    // The checks here are EXPECT and not ASSERT because gtest's ASSERT macros need a function
    // returning void. Without a client the half-filled Side is returned with null store and
    // service, which is why tests using the service assert on it first.
    Side s;
    s.signed_in = sign_in_new_user(m_hs, dir, prefix, {}, via);
    EXPECT_TRUE(s.signed_in.client && s.signed_in.client->logged_in());
    if (!s.signed_in.client) return s;
    auto rooms = RoomStore::open(test_ctx(), s.signed_in.client);
    EXPECT_TRUE(rooms.ok());
    s.rooms = *rooms;
    if (with_service) {
      // The short poll keeps an idle request from holding the service for longer than about two
      // seconds.
      auto svc = SyncService::build(test_ctx(), s.rooms, {.timeline_limit = 20, .poll_timeout = std::chrono::seconds(2)});
      EXPECT_TRUE(svc.ok()) << svc.error().message;
      s.service = *svc;
      EXPECT_TRUE(s.service->start().ok());
    }
    return s;
  }

  // Creates a private room as `owner`, invites `guest` and joins as `guest`. It returns once the
  // server has answered both requests and does not wait for either side's sync, so a caller that
  // needs the room in a store has to sync or poll for it.
  RoomId shared_room(Side& owner, Side& guest, const std::string& name) {
    CreateRoomOptions opts;
    opts.name = name;
    opts.preset = RoomPreset::PrivateChat;
    opts.invite = {*UserId::parse(guest.user())};
    auto room = create_room(test_ctx(), owner.client(), opts);
    EXPECT_TRUE(room.ok()) << room.error().message;
    auto joined = join_room(test_ctx(), guest.client(), room->str());
    EXPECT_TRUE(joined.ok()) << joined.error().message;
    return *room;
  }

  tesths::Homeserver m_hs;
  testutil::TempDir m_dir_a, m_dir_b, m_dir_c;
};

// Follows one room from invitation to leave with both services running. The steps build on each
// other: later ones dereference room(id) without a check because an earlier wait has already seen
// the room in that store.
TEST_F(SyncIntegration, TwoUsersThroughTheSyncService) {
  // Declared before the two sides: the handlers write here until the services have stopped.
  std::mutex mu;
  // Message entries are the room id, a space and the body, so a match proves both the room and the
  // text.
  std::vector<std::string> bob_stripped, bob_messages, alice_messages;
  std::vector<std::vector<std::string>> alice_typing;
  Side alice = side(m_dir_a.path(), "salice");
  Side bob = side(m_dir_b.path(), "sbob");
  ASSERT_TRUE(alice.service && bob.service);
  // All handlers are registered before the room exists; one added later could miss the invitation
  // or the first message.
  bob.rooms->handlers().add_stripped_member_handler([&](const Room&, const Event& ev) {
    std::lock_guard g(mu);
    bob_stripped.push_back(ev.state_key().value_or(""));
  });
  bob.rooms->handlers().add_message_handler([&](const Room& room, const TimelineEvent& ev) {
    std::lock_guard g(mu);
    bob_messages.push_back(room.id() + " " + ev.effective().body().value_or(""));
  });
  alice.rooms->handlers().add_message_handler([&](const Room& room, const TimelineEvent& ev) {
    std::lock_guard g(mu);
    alice_messages.push_back(room.id() + " " + ev.effective().body().value_or(""));
  });
  alice.rooms->handlers().add_typing_handler([&](const Room&, const std::vector<std::string>& users) {
    std::lock_guard g(mu);
    alice_typing.push_back(users);
  });

  CreateRoomOptions opts;
  opts.name = "Sync room";
  opts.topic = "first topic";
  opts.preset = RoomPreset::PrivateChat;
  opts.invite = {*UserId::parse(bob.user())};
  auto created = create_room(test_ctx(), alice.client(), opts);
  ASSERT_TRUE(created.ok()) << created.error().message;
  const std::string id = created->str();

  // The invitation, with its stripped state.
  ASSERT_TRUE(eventually([&] { return bob.rooms->room(id) && bob.rooms->room(id)->membership() == Membership::Invited; }));
  // Nothing but stripped state is known at this point, so the name and the inviter checked below
  // must be derived from it.
  auto invited = *bob.rooms->room(id);
  EXPECT_TRUE(invited.info().stripped_state);
  EXPECT_EQ(invited.display_name().text, "Sync room");
  EXPECT_EQ(invited.info().inviter(bob.user()), alice.user());
  {
    std::lock_guard g(mu);
    // Bob's own membership event is part of the stripped state, and its state key is his user id.
    EXPECT_NE(std::find(bob_stripped.begin(), bob_stripped.end(), bob.user()), bob_stripped.end());
  }

  ASSERT_TRUE(join_room(test_ctx(), bob.client(), id).ok());
  ASSERT_TRUE(eventually([&] { return bob.rooms->room(id)->membership() == Membership::Joined; }));

  // Messages both ways.
  auto sent = send_text(test_ctx(), alice.client(), *created, "txn-a1", "hello from alice");
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  // The mutex is taken inside the predicate and released between rounds; holding it across the
  // whole wait would block the handler that has to add the message.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return std::find(bob_messages.begin(), bob_messages.end(), id + " hello from alice") != bob_messages.end();
  }));
  ASSERT_TRUE(send_text(test_ctx(), bob.client(), *created, "txn-b1", "hello from bob").ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return std::find(alice_messages.begin(), alice_messages.end(), id + " hello from bob") != alice_messages.end();
  }));
  // The room holds two messages by now, but Alice's own does not count as unread for her, which
  // leaves 1.
  EXPECT_TRUE(eventually([&] { return alice.rooms->room(id)->info().unread_messages == 1; }));

  // State changes land in the other side's room model.
  ASSERT_TRUE(send_state_event(test_ctx(), alice.client(), *created, "m.room.name", "", {{"name", "Renamed"}}).ok());
  ASSERT_TRUE(send_state_event(test_ctx(), alice.client(), *created, "m.room.topic", "", {{"topic", "second topic"}}).ok());
  // This content names Bob alone, so the unlimited level expected for Alice further down cannot
  // come from the users map.
  ASSERT_TRUE(send_state_event(test_ctx(), alice.client(), *created, "m.room.power_levels", "",
                               {{"users", {{bob.user(), 50}}}})
                  .ok());
  // The three changes may arrive in one answer or spread over several, so they are polled as one
  // condition instead of being checked after the first update.
  ASSERT_TRUE(eventually([&] {
    auto r = bob.rooms->room(id);
    auto pl = r->info().power_levels();
    return r->display_name().text == "Renamed" && r->info().topic() == "second topic" && pl.ok() &&
           pl->user_level(bob.user()).value == 50;
  }));
  EXPECT_TRUE(bob.rooms->room(id)->info().power_levels()->user_level(alice.user()).unlimited);  // room v12 creator

  // Typing and receipts.
  ASSERT_TRUE(bob.client()
                  .request(test_ctx(), "PUT", {"_matrix", "client", "v3", "rooms", id, "typing", bob.user()}, {},
                           Json{{"typing", true}, {"timeout", 10000}})
                  .ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return !alice_typing.empty() && alice_typing.back() == std::vector<std::string>{bob.user()};
  }));
  // The empty body names no thread, hence the lookup under the unthreaded key below.
  ASSERT_TRUE(bob.client()
                  .request(test_ctx(), "POST", {"_matrix", "client", "v3", "rooms", id, "receipt", "m.read", sent->str()},
                           {}, Json::object())
                  .ok());
  // The receipt is tested for presence before its event id is read, since the first rounds may run
  // before it has arrived.
  ASSERT_TRUE(eventually([&] {
    auto r = alice.rooms->room(id)->info().receipt("m.read", kUnthreadedReceipt, bob.user());
    return r && r->event_id == sent->str();
  }));

  // Members: fetched through /members when the local list is lazy.
  auto members = alice.rooms->room(id)->joined_members(test_ctx());
  ASSERT_TRUE(members.ok()) << members.error().message;
  // Alice and Bob, and nobody else, have joined.
  EXPECT_EQ(members->size(), 2u);
  EXPECT_TRUE(alice.rooms->room(id)->info().members_synced);

  // Membership: bob leaves.
  ASSERT_TRUE(leave_room(test_ctx(), bob.client(), *created).ok());
  // The room is expected to stay in Bob's store after he leaves, with its membership changed to
  // Left; dropping it would break this lookup and the left_rooms() count.
  ASSERT_TRUE(eventually([&] { return bob.rooms->room(id)->membership() == Membership::Left; }));
  EXPECT_EQ(bob.rooms->left_rooms().size(), 1u);
  ASSERT_TRUE(eventually([&] {
    auto m = alice.rooms->room(id)->info().member(bob.user());
    return m && m->membership == "leave";
  }));
  // A service that had failed along the way would show another state here, even if every earlier
  // wait had succeeded.
  EXPECT_EQ(alice.service->current_state().kind, SyncServiceState::Kind::Running);
}

// Drives a SlidingSync connection by hand, without a service: each stream.next() call makes one
// step, and the store is read right after it. Both sides are therefore created with `with_service`
// false.
TEST_F(SyncIntegration, PlainSlidingSyncConnectionSeesTheOtherSide) {
  Side alice = side(m_dir_a.path(), "ralice", false);
  Side bob = side(m_dir_b.path(), "rbob", false);
  RoomId room = shared_room(alice, bob, "Raw room");

  SlidingSyncConfig cfg{.connection_id = "morvex-main", .poll_timeout = std::chrono::seconds(2)};
  cfg.extensions = {.to_device = true, .e2ee = true, .account_data = true, .receipts = true};
  cfg.lists.push_back({.name = "all",
                       .batch_size = 50,
                       .timeline_limit = 10,
                       .required_state = {{"m.room.name", ""}, {"m.room.encryption", ""}, {"m.room.power_levels", ""},
                                          {"m.room.create", ""}, {"m.room.member", "$LAZY"}, {"m.space.child", "*"}}});
  auto ss = SlidingSync::build(test_ctx(), alice.rooms, cfg);
  ASSERT_TRUE(ss.ok()) << ss.error().message;
  auto stream = (*ss)->stream();
  auto first = stream.next(test_ctx());
  ASSERT_TRUE(first.ok() && first->has_value()) << (first.ok() ? "" : first.error().message);
  // Alice's account is new and has this one room, so the first answer must carry exactly that.
  ASSERT_EQ((*first)->rooms.size(), 1u);
  EXPECT_EQ((*first)->rooms[0], room);
  EXPECT_EQ(alice.rooms->room(room.str())->display_name().text, "Raw room");
  EXPECT_EQ(alice.rooms->room(room.str())->info().encryption_state(), EncryptionState::NotEncrypted);

  ASSERT_TRUE(send_text(test_ctx(), bob.client(), room, "txn-raw", "raw hello").ok());
  bool seen = false;
  // An answer may be empty or concern something else, so up to 20 are read. With a poll timeout of
  // 2 s that is roughly 40 s at worst on an idle server.
  for (int i = 0; i < 20 && !seen; ++i) {
    auto next = stream.next(test_ctx());
    ASSERT_TRUE(next.ok() && next->has_value()) << (next.ok() ? "" : next.error().message);
    auto latest = alice.rooms->room(room.str())->info().latest_event;
    // The room must be listed in the answer and also have the message as its latest event in the
    // store; either one alone would not show that the answer was applied.
    seen = std::find((*next)->rooms.begin(), (*next)->rooms.end(), room) != (*next)->rooms.end() && latest &&
           string_member((*latest)["content"], "body") == "raw hello";
  }
  EXPECT_TRUE(seen);
}

// Stops a service, rebuilds client, store and service over the same directory, and checks that
// syncing goes on from the saved position instead of starting over.
TEST_F(SyncIntegration, PositionSurvivesARestart) {
  Side bob = side(m_dir_b.path(), "pbob", false);
  std::optional<Session> session;
  std::optional<std::string> pos;
  std::string id;
  {
    // This scope ends the first client's life before a second one is opened on the same directory.
    // Session, position and room id are copied out because `alice` is gone afterwards.
    Side alice = side(m_dir_a.path(), "palice");
    id = shared_room(alice, bob, "Kept room").str();
    ASSERT_TRUE(eventually([&] {
      auto r = alice.rooms->room(id);
      // Waiting for both members and a fully loaded list makes sure the position taken below
      // already covers the room.
      return r && r->info().joined_members_count() == 2 && alice.service->connection()->fully_loaded();
    }));
    // Stopped before the position is read; a running service could move it on after the copy was
    // made.
    alice.service->stop();
    session = alice.client().session();
    pos = alice.service->connection()->pos();
    ASSERT_TRUE(pos.has_value());
  }
  auto client = tesths::make_client(m_hs.base_url, m_dir_a.path());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->restore_session(test_ctx(), *session).ok());
  auto rooms = *RoomStore::open(test_ctx(), client);
  ASSERT_TRUE(rooms->room(id).has_value());  // from the store, before any request
  EXPECT_EQ(rooms->room(id)->display_name().text, "Kept room");
  auto service = *SyncService::build(test_ctx(), rooms, {.timeline_limit = 20, .poll_timeout = std::chrono::seconds(2)});
  // Checked before start(), so an equal position can only have been loaded, not received from the
  // server again.
  EXPECT_EQ(service->connection()->pos(), pos);

  // Subscribed before the service starts, so that no update of the first answer is lost.
  auto rx = rooms->subscribe_updates();
  ASSERT_TRUE(service->start().ok());
  ASSERT_TRUE(send_text(test_ctx(), bob.client(), *RoomId::parse(id), "txn-p", "after restart").ok());
  bool arrived = false, resynced = false;
  // A single context serves every recv() in the loop, so any time limit it carries bounds the
  // whole wait and does not start afresh with each item.
  auto deadline = test_ctx();
  while (!arrived) {
    auto item = rx.recv(deadline);
    ASSERT_TRUE(item.ok()) << item.error().message;
    // Only the first alternative of the variant carries room updates; other items are passed over.
    if (item->index() != 0) continue;
    for (const auto& u : std::get<0>(*item)->rooms) {
      if (u.room_id.str() != id) continue;
      // The message would also arrive after a full resync. Remembering whether any update of this
      // room was marked initial is what tells the two apart.
      resynced = resynced || u.initial;
      for (const auto& ev : u.timeline)
        if (ev.effective().body() == "after restart") arrived = true;
    }
  }
  EXPECT_FALSE(resynced);
  service->stop();
}

// The proxy belongs to this test alone and lets it see when a sync request is really waiting on
// the server. Stopping before that moment would prove nothing about interrupting a long poll.
TEST_F(SyncIntegration, StopEndsALongPollPromptly) {
  testutil::PrivateProxy proxy(m_hs.base_url);
  Side alice = side(m_dir_a.path(), "stalice", false, proxy.url());
  auto service = *SyncService::build(test_ctx(), alice.rooms, {.poll_timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(service->start().ok());
  ASSERT_TRUE(eventually([&] { return service->answers() >= 1 && service->connection()->fully_loaded(); }));
  ASSERT_TRUE(proxy.wait_for_waiting("/sync")) << "no request waits on the server: " << proxy.requests().dump();
  auto t0 = std::chrono::steady_clock::now();
  service->stop();
  // The bound of 5 s is far below the poll timeout of 30 s, so a stop() that sat out the poll
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(service->current_state().kind, SyncServiceState::Kind::Idle);
}

// A room subscribed while the connection long-polls comes with the next answer at once (its
// larger timeline included), not after the poll timeout: the request is sent again with it.
TEST_F(SyncIntegration, ANewSubscriptionCutsTheLongPollShort) {
  testutil::PrivateProxy proxy(m_hs.base_url);
  Side alice = side(m_dir_a.path(), "subalice", false, proxy.url());
  Side bob = side(m_dir_b.path(), "subbob", false);
  RoomId room = shared_room(alice, bob, "Subscribed room");
  // Twelve messages against a list limit of 1: the list alone would not bring them in one update,
  // while the subscription's limit of 20 has space for all of them.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(send_text(test_ctx(), bob.client(), room, "txn-s" + std::to_string(i), "s" + std::to_string(i)).ok());

  // The poll timeout of 120 s is twice the 60 s the test waits for the answer, so an answer in
  // time cannot be the timeout running out.
  SlidingSyncConfig cfg{.connection_id = "morvex-main", .poll_timeout = std::chrono::seconds(120)};
  cfg.lists.push_back({.name = "all", .batch_size = 50, .timeline_limit = 1,
                       .required_state = {{"m.room.name", ""}, {"m.room.member", "$LAZY"}}});
  auto ss = *SlidingSync::build(test_ctx(), alice.rooms, cfg);
  // The list may need several answers to load, so up to five are taken until there is a position
  // and the list is complete.
  for (int i = 0; i < 5 && !(ss->pos() && ss->fully_loaded()); ++i) ASSERT_TRUE(ss->sync_once(test_ctx()).ok());
  ASSERT_TRUE(ss->pos() && ss->fully_loaded());
  EXPECT_NE(ss->request_query().back().second, "0");  // the next request long-polls

  auto rx = alice.rooms->subscribe_updates();
  // sync_once() blocks, so it runs on its own thread. Its limit of 180 s lies above the poll
  // timeout, which keeps the context from ending the request first.
  auto polled = std::async(std::launch::async, [&] {
    return ss->sync_once(Context::background().with_timeout(std::chrono::seconds(180)));
  });
  // The subscription may be added only once the request is waiting; added earlier, it could travel
  // with that request and nothing would be cut short.
  ASSERT_TRUE(proxy.wait_for_waiting("/sync")) << "no request waits on the server: " << proxy.requests().dump();
  // The subscriptions are looked up by room store, the same one the connection was built on.
  auto subs = RoomSubscriptions::of(alice.rooms.get());
  const uint64_t token = subs->add(room.str(), {.timeline_limit = 20});

  // If this fails, the test still does not end at once: the destructor of a future from std::async
  // waits for its thread.
  ASSERT_EQ(polled.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the long poll was not cut short";
  auto answer = polled.get();
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_NE(std::find(answer->rooms.begin(), answer->rooms.end(), room), answer->rooms.end());
  size_t events = 0;
  // try_recv() drains what is already queued without blocking. The room may appear in several
  // updates, so the largest timeline counts, not the sum.
  while (auto item = rx.try_recv()) {
    if (item->index() != 0) continue;
    for (const auto& u : std::get<0>(*item)->rooms)
      if (u.room_id == room) events = std::max(events, u.timeline.size());
  }
  EXPECT_GE(events, 12u) << "the subscription's timeline came with the answer";
  subs->remove(token);
}

// Signs the token out behind the service's back and expects the service to report an error state
// rather than go on retrying unseen.
TEST_F(SyncIntegration, RevokedTokenShowsAsErrorState) {
  Side alice = side(m_dir_a.path(), "ealice");
  ASSERT_TRUE(alice.service);
  auto state = alice.service->state();
  // One answer first proves that the token worked, so the later error stems from the logout and
  // not from a failed start.
  ASSERT_TRUE(eventually([&] { return alice.service->answers() >= 1; }));
  // Another client with the same token signs it out on the server.
  auto other = tesths::make_client(m_hs.base_url, m_dir_c.path());
  ASSERT_TRUE(other);
  // The second client has a directory of its own and shares only the session, so Alice's store on
  // disk is not touched.
  ASSERT_TRUE(other->restore_session(test_ctx(), *alice.client().session()).ok());
  ASSERT_TRUE(other->logout(test_ctx()).ok());
  auto s = state.wait_for(test_ctx(), [](const SyncServiceState& st) { return st.kind == SyncServiceState::Kind::Error; });
  ASSERT_TRUE(s.ok()) << s.error().message;
  // The Matrix error code must survive into the state's text, as that is where the test can tell a
  // dead token from another failure.
  EXPECT_NE(s->error.find("M_UNKNOWN_TOKEN"), std::string::npos) << s->error;
}

}  // namespace
}  // namespace mvx::matrix::sync
