#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "platform/http/test_server.h"
#include "roomlist_fixture.h"
#include "saved/saved_memo.h"
#include "sync/roomlist.h"

namespace mvx::sync {
namespace {

using namespace testing;

json channel_levels() { return {{"users_default", 0}, {"events_default", 50}, {"users", {{uid("me"), 100}}}}; }

json space_child(const std::string& child, json content = {{"via", {kServer}}}) {
  return state_ev("m.space.child", child, std::move(content), uid("me"));
}

// The room-source clock, standing still at `start` plus the seconds last stepped to; the
// steady clock again when it goes.
struct SteppedClock {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::shared_ptr<std::atomic<Clock::duration::rep>> now = std::make_shared<std::atomic<Clock::duration::rep>>(0);
  SteppedClock() {
    set_room_source_clock([start = start, now = now] { return start + Clock::duration(now->load()); });
  }
  ~SteppedClock() { set_room_source_clock({}); }
  void at(int seconds) { now->store(Clock::duration(std::chrono::seconds(seconds)).count()); }
};

class RoomListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_people_config(test_people());
    room_source_cache_clear();
    // The saved-messages room as the application wires it into the list.
    set_saved_room_hook(saved::list_saved_room);
  }
  void TearDown() override {
    reset_people_config();
    room_source_cache_clear();
  }

  // Applies the rooms and lets the server answer /members with their joined lists.
  void apply(const std::vector<RoomSpec>& specs, json global = json::array()) {
    {
      std::lock_guard lock(m_mu);
      for (const auto& s : specs) m_joined[s.id] = s.joined;
    }
    f.apply(specs, global);
  }

  testutil::Reply members_reply(const testutil::ReceivedRequest& req) {
    // /_matrix/client/v3/rooms/<id>/members
    std::string t = req.target;
    const std::string pre = "/_matrix/client/v3/rooms/";
    if (!t.starts_with(pre) || t.find("/members") == std::string::npos) return {.status = 404, .headers = {}, .body = "{}", .mode = testutil::Reply::Mode::Normal};
    std::string enc = t.substr(pre.size(), t.find("/members") - pre.size());
    std::string id;
    for (size_t i = 0; i < enc.size(); ++i) {
      if (enc[i] == '%' && i + 2 < enc.size()) {
        id.push_back(static_cast<char>(std::stoi(enc.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        id.push_back(enc[i]);
      }
    }
    std::lock_guard lock(m_mu);
    json chunk = json::array();
    for (const auto& u : m_joined[id]) chunk.push_back(member_ev(u));
    ++m_member_fetches;
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = json{{"chunk", chunk}}.dump(), .mode = testutil::Reply::Mode::Normal};
  }

  // A named group whose bridge shows only in its members, its source cached as none at
  // `stored_at`.
  void apply_ghosts(std::chrono::steady_clock::time_point stored_at) {
    RoomSpec ghosts{.id = rid("ghosts"), .joined = {uid("me"), uid("ann"), uid("telegram_1")}, .name = "Чат", .bump = 1};
    ghosts.heroes = json::array({{{"user_id", uid("ann")}}});
    apply({ghosts});
    room_source_cache_put(rid("ghosts"), std::nullopt, stored_at);
  }

  app::Json rows() { return app::Json::parse(list_rooms(tctx(), *f.rooms, 1).text); }
  size_t member_fetches() {
    std::lock_guard lock(m_mu);
    return m_member_fetches;
  }
  static const app::Json* row(const app::Json& rows, const std::string& id) {
    for (const auto& r : rows)
      if (r["id"] == id) return &r;
    return nullptr;
  }
  static std::vector<std::string> ids(const app::Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["id"]);
    return out;
  }

  std::mutex m_mu;
  std::map<std::string, std::vector<std::string>> m_joined;
  size_t m_member_fetches = 0;
  testutil::TestServer server{[this](const testutil::ReceivedRequest& r) { return members_reply(r); }};
  Fixture f{uid("me"), server.url("")};
};

TEST_F(RoomListTest, RowOfAPlainRoomHasEveryKeyInOrder) {
  RoomSpec r{.id = rid("a"), .joined = {uid("me"), uid("bob"), uid("carol")}, .name = "Команда", .bump = 7};
  r.notif = 3;
  r.highlight = 1;
  apply({r});
  auto out = rows();
  ASSERT_EQ(out.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = out[0].begin(); it != out[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "source", "unread", "notif", "mentions", "avatarUrl",
                                            "members", "kind", "pinned", "pinOrder", "archived", "isLive",
                                            "markedUnread", "folders", "dmUserId", "recency"}));
  EXPECT_EQ(out[0]["name"], "Команда");
  EXPECT_EQ(out[0]["notif"], 3);
  EXPECT_EQ(out[0]["mentions"], 1);
  EXPECT_EQ(out[0]["members"], 3);
  EXPECT_EQ(out[0]["kind"], "room");
  EXPECT_EQ(out[0]["isLive"], true);
  EXPECT_EQ(out[0]["recency"], 7);
  EXPECT_TRUE(out[0]["source"].is_null());
}

TEST_F(RoomListTest, SortsByRecencyStableWithMissingAsZero) {
  // The store lists rooms by id; equal stamps keep that order.
  apply({RoomSpec{.id = rid("a"), .joined = {uid("me"), uid("x"), uid("y")}, .name = "A"},
           RoomSpec{.id = rid("b"), .joined = {uid("me"), uid("x"), uid("y")}, .name = "B", .bump = 5},
           RoomSpec{.id = rid("c"), .joined = {uid("me"), uid("x"), uid("y")}, .name = "C"},
           RoomSpec{.id = rid("d"), .joined = {uid("me"), uid("x"), uid("y")}, .name = "D", .bump = 9},
           RoomSpec{.id = rid("e"), .joined = {uid("me"), uid("x"), uid("y")}, .name = "E", .bump = 0}});
  EXPECT_EQ(ids(rows()), (std::vector<std::string>{rid("d"), rid("b"), rid("a"), rid("c"), rid("e")}));
}

TEST_F(RoomListTest, SpacesBridgedAndNot) {
  RoomSpec plain_space{.id = rid("s1"), .joined = {uid("me")}, .name = "Space", .space = true};
  plain_space.extra_state = {space_child(rid("c1"))};
  RoomSpec bridged{.id = rid("s2"), .joined = {uid("me"), uid("telegram_5")}, .name = "TG", .bump = 3, .space = true};
  bridged.extra_state = {space_child(rid("c2")), space_child(rid("c3")), space_child(rid("gone"), json::object()),
                         space_child(rid("notjoined"), {{"via", nullptr}})};
  apply({plain_space, bridged,
           RoomSpec{.id = rid("c1"), .joined = {uid("me"), uid("a"), uid("b")}, .name = "C1"},
           RoomSpec{.id = rid("c2"), .joined = {uid("me"), uid("a"), uid("b")}, .name = "C2"},
           RoomSpec{.id = rid("c3"), .joined = {uid("me"), uid("telegram_9"), uid("b")}, .name = "C3"}});
  auto out = rows();
  EXPECT_EQ(row(out, rid("s1")), nullptr);
  ASSERT_NE(row(out, rid("c1")), nullptr);  // child of an unbridged space is a row
  EXPECT_EQ(row(out, rid("c2")), nullptr);
  EXPECT_EQ(row(out, rid("c3")), nullptr);
  const auto* s = row(out, rid("s2"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ((*s)["kind"], "space");
  EXPECT_EQ((*s)["members"], 3);  // the removed child (empty content) does not count
  EXPECT_EQ((*s)["source"], "telegram");
  EXPECT_EQ((*s)["isLive"], true);
  EXPECT_TRUE((*s)["dmUserId"].is_null());
}

TEST_F(RoomListTest, EmailRoomsAndNoticeRoomsAreHidden) {
  RoomSpec email{.id = rid("mail"), .joined = {uid("me"), uid("email_1"), uid("x")}};
  email.heroes = json::array({{{"user_id", uid("email_1")}}});
  RoomSpec tg{.id = rid("tg"), .joined = {uid("me"), uid("telegram_1"), uid("x")}};
  tg.heroes = json::array({{{"user_id", uid("telegram_1")}}});
  RoomSpec notice{.id = rid("notice"), .joined = {uid("me"), uid("telegrambot")}};
  RoomSpec notice_extra{.id = rid("notice2"), .joined = {uid("me"), uid("whatsappbot"), uid("servicebot")}};
  RoomSpec service_only{.id = rid("svc"), .joined = {uid("me"), uid("servicebot")}, .name = "Svc"};
  RoomSpec with_person{.id = rid("person"), .joined = {uid("me"), uid("telegrambot"), uid("bob")}, .name = "P"};
  RoomSpec big{.id = rid("big"),
               .joined = {uid("me"), uid("telegrambot"), uid("servicebot"), uid("whatsappbot"), uid("telegrambot2")},
               .name = "Big"};
  apply({email, tg, notice, notice_extra, service_only, with_person, big});
  auto out = rows();
  EXPECT_EQ(row(out, rid("mail")), nullptr);
  EXPECT_EQ(row(out, rid("notice")), nullptr);
  EXPECT_EQ(row(out, rid("notice2")), nullptr);
  ASSERT_NE(row(out, rid("svc")), nullptr);
  ASSERT_NE(row(out, rid("person")), nullptr);
  ASSERT_NE(row(out, rid("big")), nullptr);
  // Only the rooms made of the user and bots alone ask the server for their members.
  EXPECT_EQ(member_fetches(), 3u);
  const auto* t = row(out, rid("tg"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ((*t)["source"], "telegram");
  EXPECT_TRUE((*t)["dmUserId"].is_null());
  EXPECT_FALSE(t->contains("channelPair"));
}

TEST_F(RoomListTest, ChannelFactsNamesAndFlags) {
  RoomSpec pair_channel{.id = rid("ch"), .joined = {uid("me"), uid("bob")}};
  pair_channel.power_levels = channel_levels();
  RoomSpec broken{.id = rid("broken"), .joined = {uid("me"), uid("bob")}};
  broken.power_levels = json{{"users_default", "not a number"}};
  RoomSpec named_broken{.id = rid("nb"), .joined = {uid("me"), uid("bob")}, .name = "Named"};
  named_broken.power_levels = json{{"users_default", "x"}};
  RoomSpec blank{.id = rid("blank"), .joined = {uid("me"), uid("bob"), uid("carol")}, .name = "   "};
  blank.power_levels = channel_levels();
  RoomSpec dm{.id = rid("dm"), .joined = {uid("me"), uid("bob")}};
  apply({pair_channel, broken, named_broken, blank, dm});
  auto out = rows();

  const auto* ch = row(out, rid("ch"));
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ((*ch)["name"], "Канал");
  EXPECT_EQ((*ch)["channelPair"], true);
  EXPECT_EQ((*ch)["channelUnnamed"], true);
  EXPECT_FALSE(ch->contains("channelUnknown"));
  EXPECT_TRUE((*ch)["dmUserId"].is_null());

  const auto* b = row(out, rid("broken"));
  EXPECT_EQ((*b)["name"], "Чат");
  EXPECT_EQ((*b)["channelUnknown"], true);
  EXPECT_FALSE(b->contains("channelPair"));
  EXPECT_FALSE(b->contains("channelUnnamed"));

  const auto* nb = row(out, rid("nb"));
  EXPECT_EQ((*nb)["name"], "Named");
  EXPECT_EQ((*nb)["channelUnknown"], true);

  // A blank explicit name counts as no name for the channel rules.
  const auto* bl = row(out, rid("blank"));
  EXPECT_EQ((*bl)["name"], "Канал");
  EXPECT_EQ((*bl)["channelUnnamed"], true);

  const auto* d = row(out, rid("dm"));
  EXPECT_EQ((*d)["dmUserId"], uid("bob"));
  EXPECT_FALSE(d->contains("channelPair"));
}

TEST_F(RoomListTest, TagsPinOrderFoldersAndSaved) {
  RoomSpec tagged{.id = rid("t"), .joined = {uid("me"), uid("a"), uid("b")}, .name = "T"};
  tagged.tags = json{{"u.work", json::object()}, {"u.", json::object()}, {"m.favourite", {{"order", 0.25}}},
                     {"m.lowpriority", json::object()}, {"x.other", json::object()}};
  RoomSpec pin_no_order{.id = rid("p"), .joined = {uid("me"), uid("a"), uid("b")}, .name = "P"};
  pin_no_order.tags = json{{"m.favourite", json::object()}};
  RoomSpec saved{.id = rid("saved"), .joined = {uid("me")}, .name = "Избранное"};
  json global = json::array({{{"type", "raveda.quorvel.saved_room"}, {"content", {{"room_id", rid("saved")}}}}});
  apply({tagged, pin_no_order, saved}, global);
  auto out = rows();
  const auto* t = row(out, rid("t"));
  EXPECT_EQ((*t)["pinned"], true);
  EXPECT_EQ((*t)["pinOrder"], 0.25);
  EXPECT_EQ((*t)["archived"], true);
  EXPECT_EQ((*t)["folders"], app::Json::array({"u.", "u.work"}));
  const auto* p = row(out, rid("p"));
  EXPECT_EQ((*p)["pinned"], true);
  EXPECT_TRUE((*p)["pinOrder"].is_null());
  EXPECT_EQ((*row(out, rid("saved")))["saved"], true);
  EXPECT_FALSE(t->contains("saved"));
}

// The answer is kept whole while the rooms stay as they were; what a row shows from outside
// the rooms (the saved room here) still shows at once, and so does every new snapshot, a
// fetched member list's too.
TEST_F(RoomListTest, KeptAnswerFollowsWhatIsOutsideTheRooms) {
  auto saved_to = [](const std::string& room) {
    return json::array({{{"type", "raveda.quorvel.saved_room"}, {"content", {{"room_id", room}}}}});
  };
  RoomSpec a{.id = rid("a"), .joined = {uid("me")}, .name = "A", .bump = 2};
  RoomSpec b{.id = rid("b"), .joined = {uid("me")}, .name = "B", .bump = 1};
  apply({a, b});
  const std::string first = list_rooms(tctx(), *f.rooms, 1).text;
  EXPECT_EQ(list_rooms(tctx(), *f.rooms, 1).text, first);

  const uint64_t generation = f.rooms->rooms_generation();
  apply({}, saved_to(rid("b")));
  EXPECT_EQ(f.rooms->rooms_generation(), generation);  // no room changed
  auto out = rows();
  EXPECT_EQ((*row(out, rid("b")))["saved"], true);
  EXPECT_FALSE(row(out, rid("a"))->contains("saved"));
  apply({}, saved_to(rid("a")));
  out = rows();
  EXPECT_EQ((*row(out, rid("a")))["saved"], true);
  EXPECT_FALSE(row(out, rid("b"))->contains("saved"));

  a.name = "A2";
  apply({a});
  EXPECT_NE(f.rooms->rooms_generation(), generation);
  EXPECT_EQ((*row(rows(), rid("a")))["name"], "A2");

  const uint64_t before_fetch = f.rooms->rooms_generation();
  ASSERT_TRUE(f.rooms->fetch_members(tctx(), rid("b")).ok());
  EXPECT_NE(f.rooms->rooms_generation(), before_fetch);
}

TEST_F(RoomListTest, SavedPointerAndMemo) {
  using saved::saved_row_room;
  EXPECT_EQ(saved_row_room(std::string(""), std::string("!m:x")), "!m:x");
  EXPECT_EQ(saved_row_room(std::string("!p:x"), std::string("!m:x")), "!p:x");
  EXPECT_EQ(saved_row_room(std::nullopt, std::string("")), std::nullopt);

  const auto now = saved::MonoClock::now();
  saved::with_saved_memo(50, [&](saved::SavedRoomMemo& m) { saved::saved_memo_set_room(m, rid("memo"), now); });
  EXPECT_EQ(saved::memo_room(49), std::nullopt);  // a newer memo is left alone
  EXPECT_EQ(saved::memo_room(50), rid("memo"));
  EXPECT_EQ(saved::memo_room(51), std::nullopt);  // an older memo is reset
  EXPECT_EQ(saved::memo_room(50), std::nullopt);
}

TEST_F(RoomListTest, IsLiveAndAvatar) {
  RoomSpec quiet{.id = rid("quiet"), .joined = {uid("me"), uid("bob")}};
  RoomSpec enc{.id = rid("enc"), .joined = {uid("me"), uid("bob")}, .encrypted = true};
  RoomSpec own_avatar{.id = rid("av"), .joined = {uid("me"), uid("bob")}};
  own_avatar.extra_state = {state_ev("m.room.avatar", "", {{"url", "mxc://x/room"}}, uid("me"))};
  RoomSpec hero_avatar{.id = rid("hav"), .joined = {uid("me"), uid("bob")}};
  hero_avatar.heroes = json::array({{{"user_id", uid("bob")}, {"avatar_url", "mxc://x/bob"}}});
  apply({quiet, enc, own_avatar, hero_avatar});
  auto out = rows();
  EXPECT_EQ((*row(out, rid("quiet")))["isLive"], false);
  EXPECT_EQ((*row(out, rid("enc")))["isLive"], true);
  EXPECT_EQ((*row(out, rid("av")))["avatarUrl"], "mxc://x/room");
  EXPECT_EQ((*row(out, rid("hav")))["avatarUrl"], "mxc://x/bob");
  EXPECT_TRUE((*row(out, rid("quiet")))["avatarUrl"].is_null());
}

}  // namespace
}  // namespace mvx::sync

namespace mvx::sync {
namespace {

using namespace testing;

// Rows are kept between calls: every change that a row shows must still reach it.
TEST_F(RoomListTest, KeptRowsFollowTheChangesTheyShow) {
  RoomSpec dm{.id = rid("dm"), .joined = {uid("me"), uid("bob")}, .bump = 2};
  dm.heroes = json::array({{{"user_id", uid("bob")}, {"displayname", "Bob"}, {"avatar_url", "mxc://x/bob"}}});
  RoomSpec group{.id = rid("g"), .joined = {uid("me"), uid("ann"), uid("carl")}, .name = "Old", .bump = 1};
  apply({dm, group});
  auto first = rows();
  EXPECT_EQ((*row(first, rid("g")))["name"], "Old");
  EXPECT_EQ(rows(), first);  // unchanged: the same rows

  // The room's own state and account data: a new snapshot.
  group.name = "New";
  group.tags = json{{"m.favourite", {{"order", 0.5}}}};
  apply({group});
  auto second = rows();
  EXPECT_EQ((*row(second, rid("g")))["name"], "New");
  EXPECT_EQ((*row(second, rid("g")))["pinned"], true);
  EXPECT_EQ((*row(second, rid("dm")))["dmUserId"], uid("bob"));

  // "m.direct" changes nothing in the room's snapshot. A named room of two people is a
  // direct chat only when "m.direct" says so.
  RoomSpec named{.id = rid("n"), .joined = {uid("me"), uid("dan")}, .name = "Named", .bump = 0};
  apply({named});
  EXPECT_TRUE((*row(rows(), rid("n")))["dmUserId"].is_null());
  apply({}, json::array({{{"type", "m.direct"}, {"content", {{uid("dan"), {rid("n")}}}}}}));
  EXPECT_EQ((*row(rows(), rid("n")))["dmUserId"], uid("dan"));

  // The room-source cache and the people settings are outside every snapshot.
  room_source_cache_put(rid("g"), "telegram", std::chrono::steady_clock::now());
  EXPECT_EQ((*row(rows(), rid("g")))["source"], "telegram");
  room_source_cache_clear();
  EXPECT_TRUE((*row(rows(), rid("g")))["source"].is_null());
  PeopleConfig people = test_people();
  people.homeserver_origin = "https://other.example";
  set_people_config(people);
  RoomSpec bridged{.id = rid("tg"), .joined = {uid("me"), "@telegram_1:other.example"}, .bump = 3};
  bridged.heroes = json::array({{{"user_id", "@telegram_1:other.example"}}});
  apply({bridged});
  EXPECT_EQ((*row(rows(), rid("tg")))["source"], "telegram");
  set_people_config(test_people());
  EXPECT_TRUE((*row(rows(), rid("tg")))["source"].is_null());
}

// An entry of the room-source cache is read by its own room's row only: another room's new or
// changed entry leaves a kept row alone. Seen here by a row without a source, whose cached
// "none" is old enough to be looked at again when the row is made anew: it is kept until its
// 300 s are over whatever the other rooms' entries do, and emptying the cache makes it again.
TEST_F(RoomListTest, ASourceEntryRemakesOnlyItsOwnRoomsRow) {
  SteppedClock clock;
  apply_ghosts(clock.start - std::chrono::seconds(299));
  EXPECT_TRUE((*row(rows(), rid("ghosts")))["source"].is_null());

  // A new named group stores its own entry when its row is made; another room's entry put.
  clock.at(10);
  RoomSpec group{.id = rid("g"), .joined = {uid("me"), uid("ann"), uid("carl")}, .name = "G", .bump = 2};
  apply({group});
  for (int i = 0; i < 2; ++i) {
    auto out = rows();
    EXPECT_TRUE((*row(out, rid("g")))["source"].is_null());
    EXPECT_TRUE((*row(out, rid("ghosts")))["source"].is_null());
  }
  clock.at(20);
  room_source_cache_put(rid("g"), "telegram", clock.start);
  auto out = rows();
  EXPECT_EQ((*row(out, rid("g")))["source"], "telegram");
  EXPECT_TRUE((*row(out, rid("ghosts")))["source"].is_null());
  room_source_cache_put(rid("other"), "whatsapp", clock.start);
  EXPECT_TRUE((*row(rows(), rid("ghosts")))["source"].is_null());

  // Emptied: every row is made again, and the bridge in the members is found.
  room_source_cache_clear();
  out = rows();
  EXPECT_TRUE((*row(out, rid("g")))["source"].is_null());
  EXPECT_EQ((*row(out, rid("ghosts")))["source"], "telegram");
}

// A row without a source is kept for 300 s from its making, and so is an answer holding one:
// only then is the cached "none" it was made under looked at again. Here that "none" was
// stored 100 s before the first call and the members show a bridge, so at 250 s a row made
// anew would already name it.
TEST_F(RoomListTest, KeptAnswerWithoutASourceIsMadeAgainAfter300Seconds) {
  SteppedClock clock;
  apply_ghosts(clock.start - std::chrono::seconds(100));

  const std::string first = list_rooms(tctx(), *f.rooms, 1).text;
  EXPECT_TRUE((*row(app::Json::parse(first), rid("ghosts")))["source"].is_null());
  for (int s : {250, 299}) {
    clock.at(s);
    EXPECT_EQ(list_rooms(tctx(), *f.rooms, 1).text, first) << "at " << s << " s";
  }
  clock.at(300);
  EXPECT_EQ((*row(rows(), rid("ghosts")))["source"], "telegram");
  // Made with a source, the row is kept as long as nothing it shows changes.
  clock.at(5000);
  EXPECT_EQ((*row(rows(), rid("ghosts")))["source"], "telegram");
}

// Synapse's sliding sync answers zero counts; the rows show the room's local counts then.
TEST_F(RoomListTest, NotificationCountsFallBackToLocalOnes) {
  auto msg = [](const std::string& id, const std::string& sender, const std::string& body) {
    return json{{"type", "m.room.message"}, {"event_id", id}, {"sender", sender}, {"origin_server_ts", 5},
                {"content", {{"msgtype", "m.text"}, {"body", body}}}};
  };
  RoomSpec local{.id = rid("local"), .joined = {uid("me"), uid("ann"), uid("carl")}, .name = "L"};
  local.timeline = {msg("$1", uid("ann"), "hi"), msg("$2", uid("carl"), "me: look")};  // "me" is the localpart
  RoomSpec counted{.id = rid("server"), .joined = {uid("me"), uid("ann"), uid("carl")}, .name = "S"};
  counted.timeline = {msg("$3", uid("ann"), "hi")};
  counted.notif = 5;
  apply({local, counted});
  auto out = rows();
  EXPECT_EQ((*row(out, rid("local")))["notif"], 2);
  EXPECT_EQ((*row(out, rid("local")))["mentions"], 1);
  EXPECT_EQ((*row(out, rid("server")))["notif"], 5);
  EXPECT_EQ((*row(out, rid("server")))["mentions"], 0);

  // The user's own rules arrive with the account data: a room rule silences the room from then
  // on; what notified before stays counted until it is read.
  json rules = {{"global", {{"room", {{{"rule_id", rid("local")}, {"enabled", true}, {"actions", {"dont_notify"}}}}},
                            {"underride", {{{"rule_id", ".m.rule.message"}, {"default", true}, {"enabled", true},
                                            {"actions", {"notify"}},
                                            {"conditions", {{{"kind", "event_match"}, {"key", "type"},
                                                             {"pattern", "m.room.message"}}}}}}}}}};
  local.timeline = {msg("$4", uid("ann"), "again")};
  apply({local}, json::array({{{"type", "m.push_rules"}, {"content", rules}}}));
  EXPECT_EQ((*row(rows(), rid("local")))["notif"], 2);
  EXPECT_EQ((*row(rows(), rid("local")))["unread"], 3);
}

}  // namespace
}  // namespace mvx::sync

namespace mvx::sync {
namespace {

using namespace testing;

// An incremental answer (no "initial": the room's recent events are kept).
json later_answer(json rooms, json extensions = json::object()) {
  return {{"pos", "2"}, {"rooms", std::move(rooms)}, {"extensions", std::move(extensions)}};
}

json text_message(const std::string& id, const std::string& sender) {
  return {{"type", "m.room.message"}, {"event_id", id}, {"sender", sender}, {"origin_server_ts", 9},
          {"content", {{"msgtype", "m.text"}, {"body", "hello"}}}};
}

// Each change to a room reaches the next list_rooms call through the kept rows: its avatar,
// its members (and the name made of them), its unread count and mark, its tags; rooms that
// join or leave move the others' places in the store, and every row still shows its own room.
TEST_F(RoomListTest, KeptRowsFollowAvatarMembersUnreadTagsAndPlaces) {
  RoomSpec group{.id = rid("g"), .joined = {uid("me"), uid("ann"), uid("carl")}, .name = "Group", .bump = 1};
  RoomSpec people{.id = rid("u"), .joined = {uid("me"), uid("ann"), uid("bob")}, .bump = 2};
  apply({group, people});
  auto at = [&](const std::string& id) {
    auto out = rows();
    const app::Json* r = row(out, id);
    return r ? *r : app::Json(nullptr);
  };
  EXPECT_TRUE(at(rid("g"))["avatarUrl"].is_null());
  EXPECT_EQ(at(rid("u"))["name"], uid("ann") + " and " + uid("bob"));

  group.extra_state = {state_ev("m.room.avatar", "", {{"url", "mxc://x/g"}}, uid("me"))};
  apply({group});
  EXPECT_EQ(at(rid("g"))["avatarUrl"], "mxc://x/g");

  people.joined.push_back(uid("dan"));
  apply({people});
  EXPECT_EQ(at(rid("u"))["members"], 4);
  EXPECT_EQ(at(rid("u"))["name"], uid("ann") + ", " + uid("bob") + " and " + uid("dan"));
  people.joined = {uid("me"), uid("ann"), uid("dan")};
  people.extra_state = {member_ev(uid("bob"), "leave")};
  apply({people});
  EXPECT_EQ(at(rid("u"))["members"], 3);
  EXPECT_EQ(at(rid("u"))["name"], uid("ann") + " and " + uid("dan"));

  f.apply(later_answer({{rid("g"), {{"timeline", {text_message("$m1", uid("ann")), text_message("$m2", uid("carl"))}}}}}));
  EXPECT_EQ(at(rid("g"))["unread"], 2);
  json read = {{"type", "m.receipt"}, {"content", {{"$m1", {{"m.read", {{uid("me"), {{"ts", 10}}}}}}}}}};
  f.apply(later_answer(json::object(), {{"receipts", {{"rooms", {{rid("g"), read}}}}}}));
  EXPECT_EQ(at(rid("g"))["unread"], 1);
  json mark = json::array({{{"type", "m.marked_unread"}, {"content", {{"unread", true}}}}});
  f.apply(later_answer(json::object(), {{"account_data", {{"rooms", {{rid("g"), mark}}}}}}));
  EXPECT_EQ(at(rid("g"))["markedUnread"], true);

  group.tags = json{{"m.favourite", {{"order", 0.5}}}, {"u.work", json::object()}};
  apply({group});
  EXPECT_EQ(at(rid("g"))["pinned"], true);
  EXPECT_EQ(at(rid("g"))["folders"], app::Json::array({"u.work"}));
  group.tags = json::object();
  apply({group});
  EXPECT_EQ(at(rid("g"))["pinned"], false);
  EXPECT_EQ(at(rid("g"))["folders"], app::Json::array());
  EXPECT_EQ(at(rid("g"))["markedUnread"], true);  // other account data kept

  // A room sorting first by id takes the first place in the store; then it is left.
  auto names = [&] {
    std::map<std::string, std::string> out;
    for (const auto& r : rows()) out[r["id"]] = r["name"];
    return out;
  };
  apply({RoomSpec{.id = "!0first:" + kServer, .joined = {uid("me"), uid("x"), uid("y")}, .name = "First"}});
  EXPECT_EQ(names(), (std::map<std::string, std::string>{{"!0first:" + kServer, "First"},
                                                         {rid("g"), "Group"},
                                                         {rid("u"), uid("ann") + " and " + uid("dan")}}));
  json left = {{"required_state", {member_ev(uid("me"), "leave")}}, {"timeline", json::array()}};
  f.apply(later_answer({{"!0first:" + kServer, left}}));
  EXPECT_EQ(names(), (std::map<std::string, std::string>{{rid("g"), "Group"},
                                                         {rid("u"), uid("ann") + " and " + uid("dan")}}));
}

// "m.direct" is read once per answer that changes it; other global account data leaves the
// rows as they are, and an entry taken out of "m.direct" takes the row's direct peer with it.
TEST_F(RoomListTest, KeptRowsFollowDirectEntries) {
  RoomSpec named{.id = rid("n"), .joined = {uid("me"), uid("dan")}, .name = "Named"};
  apply({named}, json::array({{{"type", "m.direct"}, {"content", {{uid("dan"), {rid("n")}}}}}}));
  EXPECT_EQ((*row(rows(), rid("n")))["dmUserId"], uid("dan"));
  const auto generation = f.rooms->direct_rooms()->generation;
  f.apply(later_answer(json::object(), {{"account_data", {{"global", {{{"type", "m.push_rules"}, {"content", json::object()}}}}}}}));
  EXPECT_EQ(f.rooms->direct_rooms()->generation, generation);
  EXPECT_EQ((*row(rows(), rid("n")))["dmUserId"], uid("dan"));
  f.apply(later_answer(json::object(), {{"account_data", {{"global", {{{"type", "m.direct"}, {"content", json::object()}}}}}}}));
  EXPECT_NE(f.rooms->direct_rooms()->generation, generation);
  EXPECT_TRUE((*row(rows(), rid("n")))["dmUserId"].is_null());
}

}  // namespace
}  // namespace mvx::sync

namespace mvx::sync {
namespace {

using namespace testing;

// The answer is the rows' kept texts joined: byte for byte what the array of the rows was
// written as from a value, for rows of every kind, with names that JSON must escape and
// text outside ASCII; rows kept from earlier calls and rows made again join the same way as
// rows all made afresh.
TEST_F(RoomListTest, AnswerTextIsTheArrayOfTheRowsWritten) {
  const std::string odd = "Ёж \"в\" \\кавычках\\\t\n\x01\x1f \xe2\x80\xa8 😀 </script>";
  RoomSpec esc{.id = rid("esc"), .joined = {uid("me"), uid("ann"), uid("bob")}, .name = odd, .bump = 9,
               .notif = 3, .highlight = 1};
  esc.tags = json{{"m.favourite", {{"order", 0.25}}}, {"m.lowpriority", json::object()}, {"u.работа", json::object()},
                  {"u.", json::object()}};
  esc.encrypted = true;
  RoomSpec dm{.id = rid("dm"), .joined = {uid("me"), uid("bob")}};
  dm.heroes = json::array({{{"user_id", uid("bob")}, {"avatar_url", "mxc://x/bob"}}});
  RoomSpec channel{.id = rid("ch"), .joined = {uid("me"), uid("bob")}, .bump = 8};
  channel.power_levels = channel_levels();
  RoomSpec broken{.id = rid("broken"), .joined = {uid("me"), uid("bob")}, .bump = 7};
  broken.power_levels = json{{"users_default", "not a number"}};
  RoomSpec saved{.id = rid("saved"), .joined = {uid("me")}, .name = "Избранное", .bump = 6};
  RoomSpec space{.id = rid("space"), .joined = {uid("me"), uid("telegram_5")}, .name = "TG \"space\"", .bump = 5,
                 .space = true};
  space.extra_state = {space_child(rid("child")), space_child(rid("elsewhere"))};
  RoomSpec child{.id = rid("child"), .joined = {uid("me"), uid("a"), uid("b")}, .name = "Child", .bump = 10};
  RoomSpec tg{.id = rid("tg"), .joined = {uid("me"), uid("telegram_1"), uid("x")}, .bump = 4};
  tg.heroes = json::array({{{"user_id", uid("telegram_1")}}});
  RoomSpec quiet{.id = rid("quiet"), .joined = {uid("me"), uid("ann"), uid("carl")}, .bump = 3};
  json global = json::array({{{"type", "raveda.quorvel.saved_room"}, {"content", {{"room_id", rid("saved")}}}},
                             {{"type", "m.direct"}, {"content", {{uid("bob"), {rid("dm")}}}}}});
  apply({esc, dm, channel, broken, saved, space, child, tg, quiet}, global);

  auto base = [](const std::string& id, const std::string& name) {
    return app::Json{{"id", id}, {"name", name}, {"source", nullptr}, {"unread", 0}, {"notif", 0}, {"mentions", 0},
                     {"avatarUrl", nullptr}, {"members", 2}, {"kind", "room"}, {"pinned", false},
                     {"pinOrder", nullptr}, {"archived", false}, {"isLive", false}, {"markedUnread", false},
                     {"folders", app::Json::array()}, {"dmUserId", nullptr}};
  };
  auto with = [](app::Json row, std::initializer_list<std::pair<const char*, app::Json>> extra, app::Json recency) {
    for (const auto& [k, v] : extra) row[k] = v;
    row["recency"] = std::move(recency);
    return row;
  };
  app::Json expected = app::Json::array();
  expected.push_back(with(base(rid("esc"), odd),
                          {{"notif", 3}, {"mentions", 1}, {"members", 3}, {"pinned", true}, {"pinOrder", 0.25},
                           {"archived", true}, {"isLive", true}, {"folders", {"u.", "u.работа"}}},
                          9));
  expected.push_back(with(base(rid("ch"), "Канал"), {{"channelPair", true}, {"channelUnnamed", true}}, 8));
  expected.push_back(with(base(rid("broken"), "Чат"), {{"channelUnknown", true}}, 7));
  expected.push_back(with(base(rid("saved"), "Избранное"), {{"members", 1}, {"isLive", true}, {"saved", true}}, 6));
  app::Json space_row = with(base(rid("space"), "TG \"space\""),
                             {{"source", "telegram"}, {"kind", "space"}, {"isLive", true}}, 5);
  expected.push_back(space_row);
  expected.push_back(with(base(rid("tg"), uid("telegram_1") + " and 1 other"), {{"source", "telegram"}, {"members", 3}}, 4));
  expected.push_back(with(base(rid("quiet"), uid("ann") + " and " + uid("carl")), {{"members", 3}}, 3));
  expected.push_back(with(base(rid("dm"), uid("bob")), {{"avatarUrl", "mxc://x/bob"}, {"dmUserId", uid("bob")}}, nullptr));
  const auto written = [](const app::Json& v) { return v.dump(-1, ' ', false, app::Json::error_handler_t::replace); };

  const std::string first = list_rooms(tctx(), *f.rooms, 1).text;
  EXPECT_EQ(first, written(expected));
  EXPECT_NE(first.find("\\\"в\\\" \\\\кавычках\\\\\\t\\n\\u0001\\u001f \xe2\x80\xa8 😀 </script>"), std::string::npos);
  EXPECT_EQ(list_rooms(tctx(), *f.rooms, 1).text, first);  // every row kept

  // One room had a message: it moves to the top and only its row is made again.
  f.apply(json{{"pos", "2"},
               {"rooms", {{rid("quiet"), {{"timeline", {{{"type", "m.room.message"}, {"event_id", "$q1"},
                                                           {"sender", uid("ann")}, {"origin_server_ts", 9},
                                                           {"content", {{"msgtype", "m.text"}, {"body", "hi"}}}}}},
                                          {"bump_stamp", 20}}}}},
               {"extensions", json::object()}});
  const std::string kept = list_rooms(tctx(), *f.rooms, 1).text;
  app::Json moved = expected[6];
  moved["unread"] = 1;
  moved["notif"] = 1;
  moved["isLive"] = true;
  moved["recency"] = 20;
  expected.erase(6);
  expected.insert(expected.begin(), moved);
  EXPECT_EQ(kept, written(expected));
  room_source_cache_clear();  // every row made again
  EXPECT_EQ(list_rooms(tctx(), *f.rooms, 1).text, kept);
}

// With nothing to list the answer is the empty array.
TEST_F(RoomListTest, AnswerTextOfNoRows) {
  EXPECT_EQ(list_rooms(tctx(), *f.rooms, 1).text, "[]");
  apply({RoomSpec{.id = rid("mail"), .joined = {uid("me"), uid("email_1"), uid("x")},
                  .heroes = json::array({{{"user_id", uid("email_1")}}})}});
  EXPECT_EQ(list_rooms(tctx(), *f.rooms, 1).text, "[]");
}

}  // namespace
}  // namespace mvx::sync
