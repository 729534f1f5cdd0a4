// The commands through the real dispatcher, against the scripted server: argument and error
// order, tag and unread-mark requests, unread counts, membership checks.
#include <gtest/gtest.h>

#include "fake_hs.h"
#include "roomlist_fixture.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "sync/commands.h"
#include "sync/roomlist.h"
#include "sync/unread.h"

namespace mvx::sync {
namespace {

using namespace testing;

class RoomListCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    set_people_config(test_people());
    register_roomlist_commands(h.registry);
  }
  void TearDown() override {
    session::set_client(h.state, nullptr);
    reset_people_config();
  }
  void sign_in() { session::set_client(h.state, f.client); }
  testutil::Answer call(const std::string& cmd, app::Json args = app::Json::object()) { return h.call(cmd, std::move(args)); }

  FakeHs hs;
  Fixture f{uid("me"), hs.url()};
  testutil::DispatchHarness h{false};
};

TEST_F(RoomListCommands, ErrorsComeInOrder) {
  for (const char* cmd : {"set_room_tag", "delete_room_tag", "set_chat_pin", "set_chat_archive", "set_room_unread",
                          "is_joined_room", "room_membership_lost"}) {
    app::Json args = {{"roomId", "garbage"}, {"tag", "u.x"}, {"on", true}, {"unread", true}};
    auto a = call(cmd, args);
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_EQ(a.error(), "не залогинен") << cmd;
  }
  EXPECT_EQ(call("list_rooms").error(), "не залогинен");
  EXPECT_EQ(call("room_previews", {{"roomIds", app::Json::array()}}).error(), "не залогинен");
  EXPECT_EQ(call("room_unread_counts").error(), "не залогинен");

  sign_in();
  auto malformed = call("set_chat_pin", {{"roomId", "garbage"}, {"on", true}});
  EXPECT_FALSE(malformed.ok);
  EXPECT_NE(malformed.error(), "не залогинен");
  EXPECT_NE(malformed.error(), "комната не найдена");
  EXPECT_EQ(call("set_chat_pin", {{"roomId", rid("unknown")}, {"on", true}}).error(), "комната не найдена");
  EXPECT_EQ(call("set_room_unread", {{"roomId", rid("unknown")}, {"unread", true}}).error(), "комната не найдена");
  // A text order is refused before the body runs.
  auto bad_order = call("set_room_tag", {{"roomId", rid("unknown")}, {"tag", "u.x"}, {"order", "1"}});
  EXPECT_FALSE(bad_order.ok);
  EXPECT_NE(bad_order.error(), "комната не найдена");
  // Unknown rooms are simply not joined and not lost.
  EXPECT_EQ(call("is_joined_room", {{"roomId", rid("unknown")}}).value, false);
  EXPECT_EQ(call("room_membership_lost", {{"roomId", rid("unknown")}}).value, false);
  EXPECT_EQ(hs.requests().size(), 0u);
}

TEST_F(RoomListCommands, PinAndArchiveFollowTheLocalTags) {
  RoomSpec archived{.id = rid("arch"), .joined = {uid("me"), uid("bob")}};
  archived.tags = json{{"m.lowpriority", json::object()}};
  RoomSpec pinned{.id = rid("pin"), .joined = {uid("me"), uid("bob")}};
  pinned.tags = json{{"m.favourite", {{"order", 0.5}}}, {"m.lowpriority", json::object()}};
  f.apply({archived, pinned, RoomSpec{.id = rid("plain"), .joined = {uid("me"), uid("bob")}}});
  sign_in();

  ASSERT_TRUE(call("set_chat_pin", {{"roomId", rid("arch")}, {"on", true}, {"order", 2}}).ok);
  auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  // Every path segment is percent-encoded.
  EXPECT_EQ(reqs[0].target, "/_matrix/client/v3/user/%40me%3Atest.example/rooms/%21arch%3Atest.example/tags/m.favourite");
  EXPECT_EQ(json::parse(reqs[0].body), (json{{"order", 2.0}}));
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_NE(reqs[1].target.find("/tags/m.lowpriority"), std::string::npos);

  // Unpinning removes only the pin.
  ASSERT_TRUE(call("set_chat_pin", {{"roomId", rid("pin")}, {"on", false}, {"order", 9}}).ok);
  reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_NE(reqs[2].target.find("/tags/m.favourite"), std::string::npos);

  // Archiving a pinned chat drops the pin; restoring it does not pin it again.
  ASSERT_TRUE(call("set_chat_archive", {{"roomId", rid("pin")}, {"on", true}}).ok);
  reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(json::parse(reqs[3].body), json::object());
  EXPECT_NE(reqs[3].target.find("/tags/m.lowpriority"), std::string::npos);
  EXPECT_NE(reqs[4].target.find("/tags/m.favourite"), std::string::npos);
  ASSERT_TRUE(call("set_chat_archive", {{"roomId", rid("pin")}, {"on", false}}).ok);
  reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[5].method, "DELETE");
  EXPECT_NE(reqs[5].target.find("/tags/m.lowpriority"), std::string::npos);

  // Pin without order, on a plain chat: one request, empty content.
  ASSERT_TRUE(call("set_chat_pin", {{"roomId", rid("plain")}, {"on", true}}).ok);
  reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(json::parse(reqs[6].body), json::object());

  // Tag names go into the path encoded.
  ASSERT_TRUE(call("set_room_tag", {{"roomId", rid("plain")}, {"tag", "u.a/b c"}, {"order", nullptr}}).ok);
  ASSERT_TRUE(call("delete_room_tag", {{"roomId", rid("plain")}, {"tag", "u.a/b c"}}).ok);
  reqs = hs.requests();
  EXPECT_NE(reqs[7].target.find("/tags/u.a%2Fb%20c"), std::string::npos);
  EXPECT_EQ(reqs[8].method, "DELETE");
}

TEST_F(RoomListCommands, UnreadMarkWritesOnlyOnChange) {
  RoomSpec marked{.id = rid("marked"), .joined = {uid("me"), uid("bob")}};
  json answer = sync_answer({marked, RoomSpec{.id = rid("clear"), .joined = {uid("me"), uid("bob")}}});
  answer["extensions"]["account_data"]["rooms"][rid("marked")] =
      json::array({{{"type", "m.marked_unread"}, {"content", {{"unread", true}}}}});
  f.apply(answer);
  sign_in();
  EXPECT_TRUE(call("set_room_unread", {{"roomId", rid("marked")}, {"unread", true}}).ok);
  EXPECT_TRUE(call("set_room_unread", {{"roomId", rid("clear")}, {"unread", false}}).ok);
  EXPECT_EQ(hs.requests().size(), 0u);
  EXPECT_TRUE(call("set_room_unread", {{"roomId", rid("clear")}, {"unread", true}}).ok);
  auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target,
            "/_matrix/client/v3/user/%40me%3Atest.example/rooms/%21clear%3Atest.example/account_data/m.marked_unread");
  EXPECT_EQ(json::parse(reqs[0].body), (json{{"unread", true}}));
}

TEST_F(RoomListCommands, UnreadCountsFromTheServer) {
  RoomSpec forum{.id = rid("forum"), .joined = {uid("me"), uid("telegram_1")}, .space = true};
  forum.heroes = json::array({{{"user_id", uid("telegram_1")}}});
  forum.extra_state = {state_ev("m.space.child", rid("t1"), {{"via", {kServer}}}, uid("me")),
                       state_ev("m.space.child", rid("t2"), {{"via", json::array()}}, uid("me")),
                       state_ev("m.space.child", rid("t3"), {{"via", {kServer}}}, uid("me"))};
  RoomSpec plain_space{.id = rid("space"), .joined = {uid("me")}, .space = true};
  plain_space.extra_state = {state_ev("m.space.child", rid("t9"), {{"via", {kServer}}}, uid("me"))};
  f.apply({forum, plain_space});
  sign_in();

  auto ev = [](const std::string& type, const std::string& sender, json content = {{"body", "x"}}) {
    return json{{"type", type}, {"sender", sender}, {"content", content}};
  };
  json sync = {{"rooms", {{"join", {
      {rid("b_mine"), {{"unread_notifications", {{"notification_count", 1}}},
                       {"timeline", {{"events", {ev("m.room.message", uid("other")), ev("m.room.message", uid("me"))}}}}}},
      {rid("a_highlight"), {{"unread_notifications", {{"notification_count", 0}, {"highlight_count", 2}}},
                            {"timeline", {{"events", {ev("m.room.message", uid("other"))}}}}}},
      {rid("c_zero"), {{"unread_notifications", {{"notification_count", 0}, {"highlight_count", 0}}}}},
      {rid("d_none"), json::object()},
      {rid("e_edit"), {{"unread_notifications", {{"notification_count", 3}, {"highlight_count", -1}}},
                       {"timeline", {{"events", {ev("m.room.message", uid("me"),
                                                   {{"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$x"}}}})}}}}}},
      {rid("f_state"), {{"unread_notifications", {{"notification_count", 1.5}, {"highlight_count", 1}}},
                        {"timeline", {{"events", {ev("m.room.topic", uid("me"))}}}}}},
      {rid("g_empty"), {{"unread_notifications", {{"notification_count", 4}}}, {"timeline", {{"events", json::array()}}}}},
  }}}}};
  hs.set_sync(200, sync);
  auto a = call("room_unread_counts");
  ASSERT_TRUE(a.ok) << a.error();
  const app::Json expected = {
      {"counts",
       {{{"room_id", rid("a_highlight")}, {"notif", 0}, {"highlight", 2}, {"tail_mine", false}},
        {{"room_id", rid("b_mine")}, {"notif", 1}, {"highlight", 0}, {"tail_mine", true}},
        {{"room_id", rid("e_edit")}, {"notif", 3}, {"highlight", 0}, {"tail_mine", nullptr}},
        {{"room_id", rid("f_state")}, {"notif", 0}, {"highlight", 1}, {"tail_mine", nullptr}},
        {{"room_id", rid("g_empty")}, {"notif", 4}, {"highlight", 0}, {"tail_mine", nullptr}}}},
      {"forum_children", {{{"space_id", rid("forum")}, {"children", {rid("t1"), rid("t2"), rid("t3")}}}}}};
  EXPECT_EQ(a.value, expected);

  auto reqs = hs.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string target = url_decode(reqs[0].target);
  EXPECT_EQ(target, std::string("/_matrix/client/v3/sync?timeout=0&filter=") + std::string(kUnreadSyncFilter) +
                        "&set_presence=offline");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer token");

  hs.set_sync(401, {{"errcode", "M_MISSING_TOKEN"}, {"error", "no"}});
  EXPECT_EQ(call("room_unread_counts").error(), "HTTP 401 Unauthorized");
}

// Later calls ask for what changed since the previous answer and merge it into the counts
// known, so a repeated call is never answered from the server's cache of an identical request.
TEST_F(RoomListCommands, UnreadCountsContinueFromThePreviousAnswer) {
  sign_in();
  auto ev = [](const std::string& sender) {
    return json{{"type", "m.room.message"}, {"sender", sender}, {"content", {{"body", "x"}}}};
  };
  auto room = [](int64_t notif, int64_t highlight, json events) {
    // A braced list of one event is an array of it with g++ but the event itself with clang.
    if (events.is_object()) events = json::array({events});
    return json{{"unread_notifications", {{"notification_count", notif}, {"highlight_count", highlight}}},
                {"timeline", {{"events", std::move(events)}}}};
  };
  hs.set_sync(200, {{"next_batch", "s1"},
                    {"rooms", {{"join", {{rid("a"), room(2, 0, {ev(uid("other"))})},
                                         {rid("b"), room(1, 1, {ev(uid("me"))})},
                                         {rid("c"), room(0, 0, {ev(uid("other"))})}}}}}});
  auto first = call("room_unread_counts");
  ASSERT_TRUE(first.ok) << first.error();
  EXPECT_EQ(first.value["counts"].size(), 2u);

  // Since s1: "a" was read (a receipt, no new event), "c" got a message, "b" was left.
  hs.set_sync(200, {{"next_batch", "s2"},
                    {"rooms", {{"join", {{rid("a"), room(0, 0, json::array())},
                                         {rid("c"), room(1, 0, {ev(uid("me"))})}}},
                               {"leave", {{rid("b"), json::object()}}}}}});
  auto second = call("room_unread_counts");
  ASSERT_TRUE(second.ok) << second.error();
  const app::Json expected = {{{"room_id", rid("c")}, {"notif", 1}, {"highlight", 0}, {"tail_mine", true}}};
  EXPECT_EQ(second.value["counts"], expected);

  // Nothing new: the position stays, the counts too.
  hs.set_sync(200, {{"next_batch", "s2"}, {"rooms", json::object()}});
  EXPECT_EQ(call("room_unread_counts").value["counts"], expected);

  // A failed call makes the next one start afresh.
  hs.set_sync(500, {{"errcode", "M_UNKNOWN"}});
  EXPECT_EQ(call("room_unread_counts").error(), "HTTP 500 Internal Server Error");
  hs.set_sync(200, {{"next_batch", "s9"}, {"rooms", {{"join", {{rid("d"), room(3, 0, {ev(uid("other"))})}}}}}});
  auto afresh = call("room_unread_counts");
  ASSERT_EQ(afresh.value["counts"].size(), 1u);
  EXPECT_EQ(afresh.value["counts"][0]["room_id"], rid("d"));

  std::vector<std::string> since;
  for (const auto& r : hs.requests()) {
    const std::string t = url_decode(r.target);
    auto p = t.find("&since=");
    since.push_back(p == std::string::npos ? "-" : t.substr(p + 7));
  }
  EXPECT_EQ(since, (std::vector<std::string>{"-", "s1", "s2", "s2", "-"}));
}

TEST_F(RoomListCommands, SyncTailMine) {
  const json mine = json::array({{{"type", "m.sticker"}, {"sender", uid("me")}}});
  EXPECT_EQ(sync_tail_mine(&mine, uid("me")), true);
  const json no_sender = json::array({{{"type", "m.room.encrypted"}}});
  EXPECT_EQ(sync_tail_mine(&no_sender, uid("me")), false);
  const json empty_sender = json::array({{{"type", "m.room.message"}, {"sender", ""}}});
  EXPECT_EQ(sync_tail_mine(&empty_sender, ""), false);
  EXPECT_EQ(sync_tail_mine(nullptr, uid("me")), std::nullopt);
}

// The command answers with the rows' ready text, which reaches the page unchanged.
TEST_F(RoomListCommands, ListRoomsAnswersTheRowsText) {
  f.apply({RoomSpec{.id = rid("b"), .joined = {uid("me"), uid("x"), uid("y")}, .name = "Б \"b\"", .bump = 1},
           RoomSpec{.id = rid("a"), .joined = {uid("me"), uid("bob")}, .bump = 2}});
  sign_in();
  auto a = call("list_rooms");
  ASSERT_TRUE(a.ok) << a.error();
  ASSERT_TRUE(a.text.has_value());
  const uint64_t nonce = h.state.client_slot.lock()->value().generation;
  EXPECT_EQ(*a.text, list_rooms(tctx(), *f.rooms, nonce).text);
  ASSERT_EQ(a.value.size(), 2u);
  EXPECT_EQ(a.value[0]["id"], rid("a"));
  EXPECT_EQ(a.value[1]["name"], "Б \"b\"");
}

TEST_F(RoomListCommands, MembershipChecks) {
  json answer = sync_answer({RoomSpec{.id = rid("joined"), .joined = {uid("me"), uid("bob")}}});
  f.apply(answer);
  sign_in();
  EXPECT_EQ(call("is_joined_room", {{"roomId", rid("joined")}}).value, true);

  struct Case {
    int status;
    json body;
    bool lost;
  };
  const Case cases[] = {
      {200, {{"membership", "leave"}}, true},
      {200, {{"membership", "ban"}}, true},
      {200, {{"membership", "join"}}, false},
      {200, {{"membership", "invite"}}, false},
      {200, {{"nothing", 1}}, false},
      {403, {{"errcode", "M_FORBIDDEN"}, {"error", "no"}}, false},
  };
  for (const auto& c : cases) {
    hs.set_member_state(rid("joined"), c.status, c.body);
    auto a = call("room_membership_lost", {{"roomId", rid("joined")}});
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value, c.lost) << c.body.dump();
  }
  EXPECT_NE(url_decode(hs.requests().back().target).find("/state/m.room.member/" + uid("me")), std::string::npos);
}

}  // namespace
}  // namespace mvx::sync
