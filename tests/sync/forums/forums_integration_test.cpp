// Forums, spaces, channels, room details and event reading against the test homeserver,
// through the real dispatcher: two users, a forum space with topic rooms (one encrypted and
// locked for members), a channel with signatures, the room card and receipt times.
#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/matrix/integration_support.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/sync_service.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "sync/client_sync.h"
#include "sync/event_reading.h"

namespace mvx::sync {
namespace {

using matrix::tesths::test_ctx;
using J = nlohmann::json;
using Json = nlohmann::ordered_json;

// Checks every 10 ms up to 3000 times, about 30 seconds, then once more after the last sleep. It
// returns as soon as the condition holds, so the long limit costs time only on failure. The
// predicate runs again and again and should only read.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// One signed-in user: a harness with the client installed and a sync service feeding the
// client's room store.
struct User {
  // The first member, so the last to be destroyed: the directory has to outlast the client that
  // keeps its store there.
  testutil::TempDir store_dir;
  matrix::tesths::SignedIn signed_in;
  std::unique_ptr<testutil::DispatchHarness> app;
  std::shared_ptr<matrix::sync::RoomStore> rooms;
  std::shared_ptr<matrix::sync::SyncService> service;

  matrix::Client& client() { return *signed_in.client; }
  std::string id() const { return signed_in.user.user_id; }
  testutil::Answer call(const std::string& cmd, Json args = Json::object()) { return app->call(cmd, std::move(args)); }
  // A room the store has not heard of gives false for every membership, so waiting for Left also
  // needs the room to be present.
  bool knows(const std::string& room, matrix::sync::Membership m = matrix::sync::Membership::Joined) {
    auto r = rooms->room(room);
    return r && r->membership() == m;
  }
  // The service stops first so that no further answer reaches the store, then the app lets go of
  // the client, and last the store registered for the client is dropped. The null checks cover a
  // user whose setup ended early, for instance after a failed sign-in.
  ~User() {
    if (service) service->stop();
    if (app) session::set_client(app->state, nullptr);
    if (signed_in.client) forget_client_sync(signed_in.client.get());
  }
};

class ForumsIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = matrix::tesths::homeserver_from_env();
    // A missing homeserver is a failure and not a skip; after a fatal failure in SetUp GoogleTest
    // does not run the test body.
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
  }

  std::unique_ptr<User> user(std::string_view prefix, const std::string& display_name = "") {
    auto u = std::make_unique<User>();
    u->signed_in = matrix::tesths::sign_in_new_user(m_hs, u->store_dir.path(), prefix);
    EXPECT_TRUE(u->signed_in.client && u->signed_in.client->logged_in());
    // The returned pointer is never null, but after a failed sign-in app, rooms and service are.
    // That is why each test asserts service before it uses a user.
    if (!u->signed_in.client) return u;
    if (!display_name.empty()) {
      // The profile name is set before the user joins any room, because a homeserver copies it
      // into the member event at the time of joining.
      auto r = u->client().request(test_ctx(), "PUT", {"_matrix", "client", "v3", "profile", u->id(), "displayname"}, {},
                                   J{{"displayname", display_name}});
      EXPECT_TRUE(r.ok()) << r.error().message;
    }
    u->app = std::make_unique<testutil::DispatchHarness>();
    session::set_client(u->app->state, u->signed_in.client);
    auto rooms = rooms_for(test_ctx(), u->signed_in.client);
    EXPECT_TRUE(rooms.ok());
    u->rooms = *rooms;
    auto svc = matrix::sync::SyncService::build(test_ctx(), u->rooms,
                                               {.timeline_limit = 5, .poll_timeout = std::chrono::seconds(2)});
    EXPECT_TRUE(svc.ok());
    u->service = *svc;
    // Started last, once the client is installed and the store exists, since answers begin to
    // arrive from here on.
    EXPECT_TRUE(u->service->start().ok());
    return u;
  }

  std::string room(User& owner, matrix::CreateRoomOptions opts) {
    auto id = matrix::create_room(test_ctx(), owner.client(), opts);
    EXPECT_TRUE(id.ok()) << id.error().message;
    // An empty string stands for a failed creation; the failure itself has already been recorded.
    return id.ok() ? id->str() : std::string();
  }

  void join(User& u, const std::string& room_id) {
    auto j = matrix::join_room(test_ctx(), u.client(), room_id);
    // A fatal assertion leaves only the function it stands in, so a failed join ends this helper
    // and not the calling test.
    ASSERT_TRUE(j.ok()) << j.error().message;
  }

  matrix::tesths::Homeserver m_hs;
};

TEST_F(ForumsIntegration, ForumSpaceWithTopics) {
  auto alice = user("falice");
  auto bob = user("fbob", "Боб Тестов");
  ASSERT_TRUE(alice->service && bob->service);

  matrix::CreateRoomOptions space_opts;
  space_opts.name = "Форум";
  // The public preset lets bob join without an invitation; the topics below use it for the same
  // reason.
  space_opts.preset = matrix::RoomPreset::PublicChat;
  space_opts.creation_content = J{{"type", "m.space"}};
  const std::string space = room(*alice, space_opts);

  matrix::CreateRoomOptions t1_opts;
  t1_opts.name = "Общее";
  t1_opts.preset = matrix::RoomPreset::PublicChat;
  const std::string t1 = room(*alice, t1_opts);

  // An encrypted topic where plain messages are open to all but the encrypted form needs 100:
  // members cannot actually post there.
  matrix::CreateRoomOptions t2_opts;
  t2_opts.preset = matrix::RoomPreset::PublicChat;
  t2_opts.initial_state = {{"m.room.encryption", "", J{{"algorithm", "m.megolm.v1.aes-sha2"}}}};
  // Only the encrypted type is raised. Bob, at the default level 0, could still send
  // m.room.message, so a check against the wrong type would report him as allowed.
  t2_opts.power_level_content_override = J{{"events", J{{"m.room.encrypted", 100}}}};
  const std::string t2 = room(*alice, t2_opts);

  const std::string server = m_hs.server_name;
  for (const auto& t : {t1, t2})
    ASSERT_TRUE(matrix::send_state_event(test_ctx(), alice->client(), *matrix::RoomId::parse(space), "m.space.child", t,
                                         J{{"via", J::array({server})}})
                    .ok());
  // A removed child (empty content) is not a topic.
  const std::string gone = room(*alice, t1_opts);
  // The room gets the same options as t1, so if it were listed by mistake it would appear as a
  // third topic with a normal name.
  ASSERT_TRUE(matrix::send_state_event(test_ctx(), alice->client(), *matrix::RoomId::parse(space), "m.space.child",
                                       gone, J::object())
                  .ok());

  for (const auto& r : {space, t1, t2}) join(*bob, r);
  ASSERT_TRUE(matrix::send_text(test_ctx(), bob->client(), *matrix::RoomId::parse(t1), "ftxn1", "привет из темы").ok());
  // The server accepting bob's message does not mean that alice's sync has delivered it. Her store
  // must hold it as the latest event before forum_topics is asked for the summary.
  ASSERT_TRUE(eventually([&] {
    auto r = alice->rooms->room(t1);
    return r && r->info().latest_event && matrix::string_member((*r->info().latest_event)["content"], "body") ==
                                              "привет из темы";
  }));
  // A room bob's store has not seen yet would give the verdict "unknown" instead of "denied".
  ASSERT_TRUE(eventually([&] { return bob->knows(t2) && bob->knows(space); }));

  auto topics = alice->call("forum_topics", {{"spaceId", space}});
  ASSERT_TRUE(topics.ok) << topics.error();
  EXPECT_EQ(topics.value["spaceName"], "Форум");
  ASSERT_EQ(topics.value["topics"].size(), 2u) << topics.value.dump();
  // Rows are found by room id, since the server chooses the ids and the position of t1 is not
  // known beforehand.
  const Json* row1 = nullptr;
  for (const auto& t : topics.value["topics"])
    if (t["roomId"] == t1) row1 = &t;
  ASSERT_TRUE(row1);
  EXPECT_EQ((*row1)["name"], "Общее");
  EXPECT_EQ((*row1)["last"]["sender"], bob->id());
  EXPECT_EQ((*row1)["last"]["senderName"], "Боб Тестов");
  EXPECT_EQ((*row1)["last"]["type"], "m.room.message");

  // t1 is a room alice has joined but not a space, so it gets a different error from the id nobody
  // knows.
  EXPECT_EQ(alice->call("forum_topics", {{"spaceId", t1}}).error(), "комната не является форумом");
  EXPECT_EQ(alice->call("forum_topics", {{"spaceId", "!nobody:" + server}}).error(), "форум не найден");

  // Send verdicts: in the encrypted topic bob's level is enough for "m.room.message" but not
  // for "m.room.encrypted".
  auto verdicts = bob->call("forum_topics_can_send", {{"roomIds", Json::array({t1, t2, "bad", t1})}});
  ASSERT_TRUE(verdicts.ok) << verdicts.error();
  // The whole text is compared, which also fixes the order of the rows, the repeated t1 and the
  // order of the keys.
  EXPECT_EQ(verdicts.value.dump(), Json::array({{{"roomId", t1}, {"verdict", "allowed"}},
                                                {{"roomId", t2}, {"verdict", "denied"}},
                                                {{"roomId", "bad"}, {"verdict", "unknown"}},
                                                {{"roomId", t1}, {"verdict", "allowed"}}})
                                       .dump());
  auto alice_verdicts = alice->call("forum_topics_can_send", {{"roomIds", Json::array({t2})}});
  // The same room that refuses bob accepts alice, who created it, so the verdict depends on the
  // asking user and not on the room alone.
  EXPECT_EQ(alice_verdicts.value[0]["verdict"], "allowed");

  // Children of the space as room-list rows.
  auto children = alice->call("space_children", {{"spaceId", space}});
  ASSERT_TRUE(children.ok) << children.error();
  // Collected into a set because the order of the rows is not part of this check. The removed
  // child must be missing here as well.
  std::set<std::string> child_ids;
  for (const auto& c : children.value) child_ids.insert(c["id"]);
  EXPECT_EQ(child_ids, (std::set<std::string>{t1, t2}));
  EXPECT_EQ(alice->call("space_children", {{"spaceId", "!nobody:" + server}}).error(), "space не найден");

  // History pages of a topic, newest first, with the other senders' names.
  ASSERT_TRUE(matrix::send_text(test_ctx(), alice->client(), *matrix::RoomId::parse(t1), "ftxn2", "ответ").ok());
  auto page = alice->call("forum_messages_page", {{"roomId", t1}});
  ASSERT_TRUE(page.ok) << page.error();
  ASSERT_FALSE(page.value["chunk"].empty());
  EXPECT_EQ(page.value["chunk"][0]["content"]["body"], "ответ");
  // Both users have events in this room, but only bob is listed: the asking user's own id is left
  // out.
  EXPECT_EQ(page.value["senders"].dump(), (Json{{bob->id(), "Боб Тестов"}}).dump());
  auto same = alice->call("forum_messages_page", {{"roomId", t1}, {"from", ""}});
  ASSERT_TRUE(same.ok);
  // An empty from means the same as none, so both calls start at the newest event.
  EXPECT_EQ(same.value["chunk"][0]["event_id"], page.value["chunk"][0]["event_id"]);
  // Following `end` reaches the beginning of the room, where `end` is null.
  Json cursor = page.value["end"];
  // The limit of five further pages stops a cursor that never ends; the check after the loop then
  // fails because the cursor is not null.
  for (int i = 0; i < 5 && !cursor.is_null(); ++i) {
    auto next = alice->call("forum_messages_page", {{"roomId", t1}, {"from", cursor}});
    ASSERT_TRUE(next.ok) << next.error();
    cursor = next.value["end"];
  }
  EXPECT_TRUE(cursor.is_null());
  // A page of only one's own events has no senders.
  auto own_only = bob->call("forum_messages_page", {{"roomId", t2}});
  ASSERT_TRUE(own_only.ok) << own_only.error();
  // The check is limited to bob's own id; the room was created by alice, so the page may hold
  // events of hers too.
  EXPECT_FALSE(own_only.value["senders"].contains(bob->id()));
}

TEST_F(ForumsIntegration, ChannelWithSignatures) {
  auto alice = user("calice");
  auto bob = user("cbob");
  ASSERT_TRUE(alice->service && bob->service);
  matrix::CreateRoomOptions opts;
  opts.name = "Новости";
  opts.preset = matrix::RoomPreset::PublicChat;
  // Posting needs 50 and an ordinary member has 0, which makes this a room where only the owner
  // writes.
  opts.power_level_content_override = J{{"events_default", 50}};
  const std::string channel = room(*alice, opts);
  join(*bob, channel);
  ASSERT_TRUE(eventually([&] { return alice->knows(channel) && bob->knows(channel); }));

  auto st = alice->call("channel_state", {{"roomId", channel}});
  ASSERT_TRUE(st.ok) << st.error();
  EXPECT_EQ(st.value["userId"], alice->id());
  EXPECT_EQ(st.value["powerLevels"]["status"], "ok");
  EXPECT_EQ(st.value["powerLevels"]["value"]["events_default"], 50);
  // An absent setting has a status and no value key at all, so a reader must look at the status
  // before it touches the value.
  EXPECT_EQ(st.value["signatures"].dump(), R"({"status":"absent"})");
  EXPECT_EQ(st.value["create"]["value"]["sender"], alice->id());
  EXPECT_TRUE(st.value["create"]["value"]["content"].is_object());
  EXPECT_EQ(st.value["explicitName"], "Новости");
  EXPECT_TRUE(st.value["avatarUrl"].is_null());

  const std::string nonce = std::to_string(*session::current_client_nonce(alice->app->handle));
  // Adding a digit makes a number that is well formed but not the current one ("3" would become
  // "39"), so the refusal is for a stale session and not for a bad argument.
  auto stale = alice->call("set_channel_signatures", {{"roomId", channel}, {"enabled", true}, {"session", nonce + "9"}});
  EXPECT_EQ(stale.error(), session::kStaleSession);
  auto on = alice->call("set_channel_signatures", {{"roomId", channel}, {"enabled", true}, {"session", nonce}});
  ASSERT_TRUE(on.ok) << on.error();
  EXPECT_TRUE(on.value.is_null());
  // Asked right after the change with no wait for a sync, and the new value must already be there.
  st = alice->call("channel_state", {{"roomId", channel}});
  EXPECT_EQ(st.value["signatures"].dump(), R"({"status":"ok","value":{"enabled":true}})");
  // The session argument is left out here, so it is optional. Turning the setting off writes
  // enabled false and does not remove the event, which is why the status below stays "ok" and does
  // not go back to "absent".
  ASSERT_TRUE(alice->call("set_channel_signatures", {{"roomId", channel}, {"enabled", false}}).ok);
  st = alice->call("channel_state", {{"roomId", channel}});
  EXPECT_EQ(st.value["signatures"].dump(), R"({"status":"ok","value":{"enabled":false}})");

  // Bob lacks the state level: the homeserver's refusal is the answer.
  auto refused = bob->call("set_channel_signatures", {{"roomId", channel}, {"enabled", true}});
  // Bob has level 0 while state events need 50 by default. The Matrix error code has to survive in
  // the text that the command returns.
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.error().find("M_FORBIDDEN"), std::string::npos) << refused.error();

  // After leaving, the setting is not available and nothing is sent.
  ASSERT_TRUE(matrix::leave_room(test_ctx(), bob->client(), *matrix::RoomId::parse(channel)).ok());
  // Until bob's own store shows Left, the command would still find a joined room and take the path
  // of the refusal above.
  ASSERT_TRUE(eventually([&] { return bob->knows(channel, matrix::sync::Membership::Left); }));
  EXPECT_EQ(bob->call("set_channel_signatures", {{"roomId", channel}, {"enabled", true}}).error(),
            "комната не активна — настройка недоступна");
  // A well-formed id of an unknown room has a fixed message; for the malformed id on the next line
  // only the failure is checked.
  EXPECT_EQ(alice->call("channel_state", {{"roomId", "!nobody:" + m_hs.server_name}}).error(), "комната не найдена");
  EXPECT_FALSE(alice->call("channel_state", {{"roomId", "nobody"}}).ok);
}

TEST_F(ForumsIntegration, RoomDetailsAndReceiptTimes) {
  auto alice = user("dalice");
  auto bob = user("dbob");
  ASSERT_TRUE(alice->service && bob->service);
  matrix::CreateRoomOptions opts;
  opts.name = "Группа";
  opts.topic = "о работе";
  opts.preset = matrix::RoomPreset::PublicChat;
  // The homeserver's rooms privilege their creators: alice has unlimited power without a
  // "users" entry; bob and carol are listed at 100.
  auto carol = user("dcarol");
  // Level 100 also lets bob send his owner marker, a state event. Carol gets the same level, so
  // the marker is the only difference between them.
  opts.power_level_content_override = J{{"users", J{{bob->id(), 100}, {carol->id(), 100}}}};
  const std::string group = room(*alice, opts);
  join(*bob, group);
  join(*carol, group);
  const auto gid = *matrix::RoomId::parse(group);
  // Bob claims ownership with his own marker; carol holds level 100 but no marker.
  ASSERT_TRUE(matrix::send_state_event(test_ctx(), bob->client(), gid, "raveda.quorvel.room.owner", bob->id(),
                                       J{{"since", 1}})
                  .ok());
  auto sent = matrix::send_text(test_ctx(), alice->client(), gid, "dtxn1", "hello");
  ASSERT_TRUE(sent.ok());
  // Each of the three users asks for the details from a store of their own, so all three must have
  // the room first.
  ASSERT_TRUE(eventually([&] { return bob->knows(group) && alice->knows(group) && carol->knows(group); }));

  std::vector<std::string> want_creators = {alice->id(), bob->id()};
  // The server's ids are not known beforehand, so the expected list is sorted to match the answer,
  // which is ordered by id. Alice is in it as creator, bob for his marker with level 100.
  std::sort(want_creators.begin(), want_creators.end());

  auto details = bob->call("room_details", {{"roomId", group}});
  ASSERT_TRUE(details.ok) << details.error();
  EXPECT_EQ(details.value["topic"], "о работе");
  EXPECT_EQ(details.value["creators"], Json(want_creators));
  EXPECT_EQ(details.value["myIsCreator"], false);
  // This reports bob's own marker and says nothing about who created the room, so the two flags
  // differ here and differ the other way round for alice.
  EXPECT_EQ(details.value["myOwnerState"], true);
  EXPECT_EQ(details.value["myPowerLevel"], 100);
  EXPECT_EQ(details.value["plStateDefault"], 50);
  auto mine = alice->call("room_details", {{"roomId", group}});
  ASSERT_TRUE(mine.ok) << mine.error();
  EXPECT_EQ(mine.value["myIsCreator"], true);
  // Unlimited power is given as 2^53 - 1, the largest integer for which a double still keeps every
  // whole number apart, so a JSON reader that uses doubles gets it exactly.
  EXPECT_EQ(mine.value["myPowerLevel"], 9007199254740991LL);
  EXPECT_EQ(mine.value["myOwnerState"], false);  // no marker of her own
  auto carols = carol->call("room_details", {{"roomId", group}});
  ASSERT_TRUE(carols.ok) << carols.error();
  EXPECT_EQ(carols.value["myOwnerState"], false);
  // Carol sees the same owners as bob: the list describes the room, while the my... fields
  // describe the one who asks.
  EXPECT_EQ(carols.value["creators"], Json(want_creators));

  // The receipt reader loads the event once and then answers from memory.
  auto ev = matrix::get_event(test_ctx(), bob->client(), gid, *sent);
  ASSERT_TRUE(ev.ok());
  // The expected time comes from a direct request for the event, so the cached reader is compared
  // with an independent source.
  const auto want = ev->event.origin_server_ts();
  ASSERT_TRUE(want);
  EXPECT_EQ(receipt_event_origin_ts(test_ctx(), bob->client(), gid, sent->str()), static_cast<uint64_t>(*want));
  EXPECT_EQ(receipt_ts_cached(sent->str()), static_cast<uint64_t>(*want));
  // The timestamp in the id makes it differ from run to run, and no event with this id was ever
  // sent.
  const std::string missing = "$doesnotexist" + std::to_string(*want);
  EXPECT_FALSE(receipt_event_origin_ts(test_ctx(), bob->client(), gid, missing));
  auto entry = receipt_ts_entry(missing);
  ASSERT_TRUE(entry);
  // The server's answer that there is no such event is remembered as Missing, unlike a load that
  // was cut short, which leaves no entry.
  EXPECT_TRUE(std::holds_alternative<ReceiptTsMissing>(*entry));

  // A plain event read back as JSON is unchanged.
  auto json = decrypted_event_json_opt(test_ctx(), bob->client(), gid, ev->event.json().dump(), true);
  // Pulling from the backup is allowed in this call, but a plain event needs no keys and its
  // content comes back as sent.
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["content"]["body"], "hello");
}

}  // namespace
}  // namespace mvx::sync
