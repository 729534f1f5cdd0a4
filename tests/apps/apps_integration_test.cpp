// Mini-apps and bots against the real homeserver: the operator installs apps into a group of
// members who each sync into their own client; another member lists and launches them (URL,
// OpenID fragment), refusals for a member who left and for a bridged room; removal; a bot is
// added to the group through its checks.
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/error_mappers.h"
#include "apps/commands.h"
#include "platform/matrix/integration_support.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/sliding_sync.h"
#include "platform/settings/settings.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "support/dispatch_harness.h"
#include "support/member_sync.h"
#include "support/synced_user.h"
#include "support/proxy_requests.h"
#include "sync/client_sync.h"
#include "sync/people.h"

namespace mvx::apps {
namespace {

using namespace matrix;
using matrix::sync::Membership;
using matrix::sync::RoomStore;
using matrix::sync::SlidingSync;
using matrix::sync::SlidingSyncConfig;
using matrix::tesths::test_ctx;
using nlohmann::json;

// One account with its own synced client and its own dispatcher, so a command runs as that user
// and sees only what that user has synced. The timeline is kept to one event because these tests
// read state and membership, not messages.
struct User : testutil::SyncedUser {
  // `via`: the URL the client talks to the homeserver through (the stack's fault proxy, say).
  User(const tesths::Homeserver& hs, const std::string& prefix, const std::string& via = {},
       testutil::MemberSync members = testutil::MemberSync::Full)
      : SyncedUser(hs, prefix,
                   {.connection_id = "apps-test", .timeline_limit = 1, .account_data = false, .via = via,
                    .members = members},
                   register_apps_commands) {}

  // Looks at the local store before each sync step, so a state already reached costs no request. A
  // failed step ends the wait at once, and 40 steps bound it; either way the answer is false and
  // the caller's EXPECT reports it.
  bool knows(const std::string& room, Membership m = Membership::Joined) {
    for (int i = 0; i < 40; ++i) {
      auto r = rooms->room(room);
      if (r && r->membership() == m) return true;
      if (!stream->next(test_ctx()).ok()) return false;
    }
    return false;
  }
  testutil::Answer call(const std::string& cmd, app::Json args = app::Json::object()) {
    // Allows a minute, since these commands do real requests and one of them may be held back by
    // the proxy.
    return h.call(cmd, std::move(args), {}, std::chrono::seconds(60));
  }
  app::Json ok(const std::string& cmd, app::Json args = app::Json::object()) {
    // A failure is recorded but does not stop the test, as EXPECT_TRUE does not return; the value
    // is handed back even then.
    auto a = call(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.error();
    return a.value;
  }
  std::string err(const std::string& cmd, app::Json args) {
    auto a = call(cmd, std::move(args));
    EXPECT_FALSE(a.ok) << cmd << " answered " << a.value.dump();
    return a.error();
  }
  json state(const std::string& room, const std::string& type, const std::string& key = "") {
    // Asks the homeserver directly instead of the command under test or the synced store, so it
    // shows what was really written. Any failed request becomes null, which makes an absent event
    // and a refused read look alike.
    auto r = client().request(test_ctx(), "GET", {"_matrix", "client", "v3", "rooms", room, "state", type, key});
    return r.ok() ? *r : json(nullptr);
  }
};

class AppsIntegration : public ::testing::Test {
 protected:
  // The order matters: the operator's id and the bot's id exist only after registration, and the
  // settings built further down contain both. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    auto hs = tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
    session::neighbours::MINIAPP_BLOCKED.store(false);
    // member_sync() is virtual and is called here, not in a constructor, so the override of the
    // parameterised fixture is the one that answers.
    op = std::make_unique<User>(m_hs, "ap_op", "", member_sync());
    // Faults are planted in the proxy and bob's client is the one routed through it; without a
    // proxy URL the tests that delay or fail his requests could not work.
    ASSERT_FALSE(m_hs.proxy_url.empty());
    // bob's OpenID requests can be held back
    bob = std::make_unique<User>(m_hs, "ap_bob", m_hs.proxy_url, member_sync());
    carol = std::make_unique<User>(m_hs, "ap_carol", "", member_sync());
    dave = std::make_unique<User>(m_hs, "ap_dave", "", member_sync());
    // The bot is only a registered account with no syncing client. Nothing accepts its invitation,
    // so its membership stays "invite" throughout.
    auto bot = tesths::register_user(test_ctx(), m_hs, "ap_orders");
    ASSERT_TRUE(bot.ok());
    bot_id = bot->user_id;

    auto entry = [](const char* id, const char* name, const char* url, const char* auth) {
      return json{{"id", id}, {"name", name}, {"icon", "*"}, {"url", url}, {"description", "d"}, {"auth", auth},
                  {"publisher", "@admin:x"}, {"version", "1.0"}, {"operator", "Vandrel"}, {"operatorScope", "vandrel"},
                  {"owner", "@admin:x"}, {"catalog", true}, {"official", true}, {"contractVerified", "2026 · sec"}};
    };
    // The catalogue has six entries, one more than a room may hold. "tasks" is written with
    // capitals, an explicit :443 and an old fragment to exercise normalisation. "outside" has a
    // host that begins with apps.test but ends in another domain, so a check on the beginning of
    // the host would wrongly accept it.
    json overlay = {
        {"homeserverUrl", m_hs.base_url},
        {"operatorAccount", op->id()},
        {"miniappPlatformDomain", "apps.test"},
        {"miniappCatalog",
         {entry("tasks", "Задачи", "https://Tasks.Apps.Test:443/start?x=1#old", "matrix_openid"),
          entry("polls", "Polls", "https://polls.apps.test", "none"),
          entry("outside", "Outside", "https://apps.test.evil.example/", "none"),
          entry("a4", "A4", "https://a4.apps.test/", "none"), entry("a5", "A5", "https://a5.apps.test/", "none"),
          entry("a6", "A6", "https://a6.apps.test/", "none")}},
        {"botRegistry", {{{"mxid", bot_id}, {"name", "Orders"}, {"catalog", true}, {"needsPin", true}}}},
        {"hiddenBotViewers", {op->id()}},
    };
    settings::set_current(settings::from_json(overlay));
    mvx::sync::PeopleConfig people;
    people.homeserver_origin = m_hs.base_url;
    mvx::sync::set_people_config(people);
  }
  void TearDown() override {
    (void)tesths::clear_faults(test_ctx(), m_hs.proxy_url);
    session::neighbours::MINIAPP_BLOCKED.store(false);
    // The clients are destroyed before the people configuration and the settings they worked under
    // are put back.
    op.reset();
    bob.reset();
    carol.reset();
    dave.reset();
    mvx::sync::reset_people_config();
    settings::set_current(settings::defaults());
  }

  // A room of the operator with every other user joined.
  std::string group() {
    CreateRoomOptions o;
    o.preset = RoomPreset::PrivateChat;
    // Invites the three others by id; the room is private, so they can join only because of this
    // invitation.
    for (User* u : {bob.get(), carol.get(), dave.get()}) o.invite.push_back(*UserId::parse(u->id()));
    auto room = create_room(test_ctx(), op->client(), o);
    EXPECT_TRUE(room.ok());
    for (User* u : {bob.get(), carol.get(), dave.get()}) {
      // Each user must first see the invitation, then join, then see the join in the local store.
      // Without the last wait a command could run against a store that does not yet know the room
      // as joined.
      EXPECT_TRUE(u->knows(room->str(), Membership::Invited));
      EXPECT_TRUE(join_room(test_ctx(), u->client(), room->str()).ok());
      EXPECT_TRUE(u->knows(room->str()));
    }
    // The operator made the room, but the operator's own store also learns of it only through
    // sync.
    EXPECT_TRUE(op->knows(room->str()));
    return room->str();
  }

  // How much of a room's member list the clients sync. AppsMembers overrides it to run the same
  // cases once per mode.
  virtual testutil::MemberSync member_sync() const { return testutil::MemberSync::Full; }

  tesths::Homeserver m_hs;
  std::unique_ptr<User> op, bob, carol, dave;
  std::string bot_id;
};

// The cases computed from the room's members, with every member synced and with the lazy
// members of the application's own sync.
class AppsMembers : public AppsIntegration, public ::testing::WithParamInterface<testutil::MemberSync> {
 protected:
  // Feeds the test parameter to SetUp, so all four users of one run sync members in the same mode.
  testutil::MemberSync member_sync() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Members, AppsMembers, testutil::kMemberSyncs, testutil::member_sync_name);

TEST_P(AppsMembers, TheOperatorInstallsAMemberLaunchesAndTheChecksRefuse) {
  const std::string room = group();
  const app::Json tasks = {{"roomId", room}, {"appId", "tasks"}};
  // Two different refusals for the same user and app: installing fails on who bob is, launching
  // fails on what the room holds. The second must go away once the operator has installed the app.
  EXPECT_EQ(bob->err("install_app_in_room", tasks), "Установка приложений пока недоступна.");
  EXPECT_EQ(bob->err("launch_room_app", tasks), "Это приложение не установлено в чате.");

  op->ok("install_app_in_room", tasks);
  const json content = op->state(room, "raveda.quorvel.app", "tasks");
  // The state event keeps the registry URL exactly as written, capitals, port and fragment
  // included. Normalising happens at launch, as the prefix below shows.
  EXPECT_EQ(content["url"], "https://Tasks.Apps.Test:443/start?x=1#old");
  EXPECT_TRUE(content["installedTs"].is_number_unsigned());

  auto view = bob->ok("room_apps_view", {{"roomId", room}});
  ASSERT_EQ(view["apps"].size(), 1u);
  EXPECT_EQ(view["apps"][0]["id"], "tasks");
  EXPECT_EQ(view["canManage"], false) << "a member at level 0";
  EXPECT_EQ(op->ok("room_apps_view", {{"roomId", room}})["canManage"], true);
  auto hint = bob->ok("room_app_hint", {{"roomId", room}});
  EXPECT_EQ(hint["id"], "tasks");
  // The hint answers 0 here, not the time stored in the state event, so it cannot be used to tell
  // when the app was installed.
  EXPECT_EQ(hint["installedTs"], 0);

  // The OpenID hand-off: a fresh token in the fragment of the normalised registry URL.
  auto launch = bob->ok("launch_room_app", tasks);
  EXPECT_EQ(launch["mode"], "iframe");
  EXPECT_TRUE(launch["instance"].is_null());
  const std::string url = launch["url"];
  const std::string prefix = "https://tasks.apps.test/start?x=1#qv_token=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // The user id is percent-encoded because it contains "@" and ":", for instance "%40ap_bob".
  const std::string user_part = "&qv_user=" + app::pct(bob->id()) + "&qv_matrix_server=";
  EXPECT_NE(url.find(user_part), std::string::npos) << url;
  EXPECT_EQ(url.find("old"), std::string::npos);
  EXPECT_EQ(url.find(*bob->client().access_token()), std::string::npos) << "never the Matrix access token";

  // An app without a hand-off answers its normalised URL; one off the platform domain is refused.
  op->ok("install_app_in_room", {{"roomId", room}, {"appId", "polls"}});
  EXPECT_EQ(carol->ok("launch_room_app", {{"roomId", room}, {"appId", "polls"}})["url"], "https://polls.apps.test/");
  // Installing an app off the platform domain succeeds; the URL is judged at launch, which is
  // where the refusal below appears.
  op->ok("install_app_in_room", {{"roomId", room}, {"appId", "outside"}});
  EXPECT_EQ(carol->err("launch_room_app", {{"roomId", room}, {"appId", "outside"}}), "каталог: URL не разрешён");

  // A member who left reads the state up to the leave, and is refused all the same.
  ASSERT_TRUE(leave_room(test_ctx(), dave->client(), *RoomId::parse(room)).ok());
  EXPECT_EQ(dave->err("launch_room_app", tasks), "Приложение недоступно в этом чате.");
  // The same launch still works for carol, so dave's refusal comes from his own membership and not
  // from the room or the app.
  EXPECT_TRUE(carol->ok("launch_room_app", tasks)["url"].get<std::string>().starts_with(prefix));

  // Removal: the readers no longer see it.
  op->ok("remove_app_from_room", {{"roomId", room}, {"appId", "outside"}});
  op->ok("remove_app_from_room", {{"roomId", room}, {"appId", "polls"}});
  view = bob->ok("room_apps_view", {{"roomId", room}});
  ASSERT_EQ(view["apps"].size(), 1u);
  EXPECT_EQ(bob->err("launch_room_app", {{"roomId", room}, {"appId", "polls"}}), "Это приложение не установлено в чате.");
  op->ok("remove_app_from_room", tasks);
  // With the last app gone the hint is a successful null, not an error.
  EXPECT_TRUE(bob->ok("room_app_hint", {{"roomId", room}}).is_null());

  // A bridged room: refused for install and launch, listed empty.
  op->ok("install_app_in_room", tasks);
  // The content {"x":1} carries no bridge details, so the presence of an m.bridge state event is
  // what makes the room count as bridged.
  ASSERT_TRUE(send_state_event(test_ctx(), op->client(), *RoomId::parse(room), "m.bridge", "telegram", json{{"x", 1}}).ok());
  EXPECT_EQ(bob->err("launch_room_app", tasks), "Приложение недоступно в этом чате.");
  EXPECT_EQ(op->err("install_app_in_room", {{"roomId", room}, {"appId", "polls"}}),
            "Нельзя установить приложение в мостовой чат (Telegram/WhatsApp/почта).");
  // "tasks" is still in the room state at this point; the bridged room hides it from the list.
  EXPECT_EQ(bob->ok("room_apps_view", {{"roomId", room}}).dump(), R"({"apps":[],"canManage":false})");
}

// A launch spans a network request for the token, and windows may be closed meanwhile. The delay,
// the wait for the held request and the close are ordered so that the close always lands inside
// that gap.
TEST_F(AppsIntegration, ClosingMiniappsWhileATokenIsMintedDropsTheLaunch) {
  const std::string room = group();
  const app::Json tasks = {{"roomId", room}, {"appId", "tasks"}};
  op->ok("install_app_in_room", tasks);
  // With a count of 1 only the first matching POST is held, for 2 seconds; the later launch in
  // this test gets its token without delay.
  ASSERT_TRUE(tesths::add_fault(test_ctx(), m_hs.proxy_url,
                                {{"kind", "delay"}, {"ms", 2000}, {"method", "POST"},
                                 {"path_prefix", "/_matrix/client/v3/user/"}, {"count", 1}})
                  .ok());
  // start returns a future instead of waiting, so the test can issue the close while this launch
  // is still in progress.
  auto pending = bob->h.start("launch_room_app", tasks);
  // The launch waits on its token request, which the proxy holds.
  ASSERT_TRUE(testutil::wait_for_proxy_request(m_hs.proxy_url, [](const json& r) {
    return testutil::held_by_proxy(r, "/_matrix/client/v3/user/");
  })) << "the token request never came";
  // Sent only once the proxy is known to hold the token request. Any earlier, the launch might
  // begin after the close and go through normally.
  ASSERT_TRUE(bob->ok("close_miniapp_windows_now", {{"teardown", false}}).is_null());
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto dropped = pending.get();
  EXPECT_FALSE(dropped.ok);
  // A dropped launch says that the session changed; the teardown refusal at the end says that the
  // session is ending. The two texts tell the cases apart.
  EXPECT_EQ(dropped.error(), "сессия изменилась — откройте приложение заново");

  // Without teardown the next launch goes through; after a teardown none does.
  EXPECT_TRUE(bob->ok("launch_room_app", tasks)["url"].get<std::string>().find("#qv_token=") != std::string::npos);
  bob->ok("close_miniapp_windows_now", {{"teardown", true}});
  EXPECT_EQ(bob->err("launch_room_app", tasks), "сессия завершается — откройте приложение заново");
}

TEST_F(AppsIntegration, AtMostFiveAppsAndTheHintFailsWhenOneCheckFails) {
  const std::string room = group();
  // Five installs fill the room exactly, so the sixth, "a6", is the first to meet the limit.
  for (const char* id : {"tasks", "polls", "outside", "a4", "a5"}) op->ok("install_app_in_room", {{"roomId", room}, {"appId", id}});
  EXPECT_EQ(op->err("install_app_in_room", {{"roomId", room}, {"appId", "a6"}}), "В чат можно добавить не больше 5 приложений.");
  const uint64_t before = op->state(room, "raveda.quorvel.app", "a4")["installedTs"];
  // Keeps the two installs apart in time, since the check below wants a strictly greater value and
  // equal clock readings would fail it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Allowed although the room is full, because replacing an installed app does not raise the
  // count.
  op->ok("install_app_in_room", {{"roomId", room}, {"appId", "a4"}});  // an installed one again: a new time
  EXPECT_GT(op->state(room, "raveda.quorvel.app", "a4")["installedTs"].get<uint64_t>(), before);
  op->ok("remove_app_from_room", {{"roomId", room}, {"appId", "a5"}});
  op->ok("install_app_in_room", {{"roomId", room}, {"appId", "a6"}});  // a removed one does not count

  // The hint asks once per registry app; names sort by bytes ("A4" first), and one failed
  // check fails the whole hint while a 404 only means "not installed".
  EXPECT_EQ(bob->ok("room_app_hint", {{"roomId", room}})["id"], "a4");
  // The whole settings value is taken, one field changed and the result set again, so the
  // catalogue stays as it was. The configured homeserver address now leads to the proxy, where the
  // fault is planted; TearDown restores the defaults.
  auto s = settings::current();
  s.homeserver_url = m_hs.proxy_url;
  settings::set_current(s);
  // Only the check for "a6" is made to fail, and only once. "A4" sorts first and its own check
  // still succeeds, yet the hint must report an error; the call after it succeeds, so the failure
  // is not remembered.
  ASSERT_TRUE(tesths::add_fault(test_ctx(), m_hs.proxy_url,
                                {{"kind", "status"}, {"status", 500}, {"method", "GET"},
                                 {"path_prefix", "/_matrix/client/v3/rooms/" + app::pct(room) + "/state/raveda.quorvel.app/a6"},
                                 {"count", 1}})
                  .ok());
  EXPECT_EQ(bob->err("room_app_hint", {{"roomId", room}}), "не удалось проверить приложения чата");
  EXPECT_EQ(bob->ok("room_app_hint", {{"roomId", room}})["id"], "a4");
}

TEST_P(AppsMembers, ABotIsAddedThroughItsChecks) {
  const std::string room = group();
  const std::string shouted = [&] {
    std::string s = bot_id;
    // toupper is defined only for unsigned char values and EOF, hence the inner cast. "@ap_orders"
    // becomes "@AP_ORDERS", which the commands must still match to the registry entry.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  EXPECT_EQ(bob->err("add_bot_to_room", {{"roomId", room}, {"mxid", bot_id}, {"ackedHistory", "shared"}}),
            "Добавление ботов пока недоступно.");
  // The card reports the history setting, and the caller must send the same value back as
  // ackedHistory. Here that is "shared", so leaving it out and sending "joined" are both refused
  // below, each with its own text.
  auto card = op->ok("add_bot_context", {{"roomId", room}, {"mxid", bot_id}});
  EXPECT_EQ(card.dump(),
            R"({"bridged":false,"isDm":false,"plaintext":true,"historyVisibility":"shared","canAdd":true,"alreadyMember":false})");
  EXPECT_EQ(op->err("add_bot_to_room", {{"roomId", room}, {"mxid", bot_id}}),
            "Добавление без подтверждения карточки не выполняется.");
  EXPECT_EQ(op->err("add_bot_to_room", {{"roomId", room}, {"mxid", bot_id}, {"ackedHistory", "joined"}}),
            "Настройки истории чата изменились — откройте карточку заново и подтвердите.");
  // The upper-case id is accepted, but the invitation must carry the registry's spelling: the
  // state event is looked up under bot_id, and one written under the capitals would not be found.
  op->ok("add_bot_to_room", {{"roomId", room}, {"mxid", shouted}, {"ackedHistory", "shared"}});
  EXPECT_EQ(op->state(room, "m.room.member", bot_id)["membership"], "invite") << "invited as the registry writes it";
  op->ok("add_bot_to_room", {{"roomId", room}, {"mxid", bot_id}, {"ackedHistory", "shared"}});  // not invited twice
  // Membership is also matched without regard to case, and an invitation that was never accepted
  // already counts as being a member.
  EXPECT_EQ(op->ok("add_bot_context", {{"roomId", room}, {"mxid", shouted}})["alreadyMember"], true);
  auto dm = bob->ok("bot_dm_state", {{"roomId", room}, {"botUserId", bot_id}});
  EXPECT_EQ(dm["botMembership"], "invite");
  // The operator, carol and dave are in the room besides bob and the bot, so the conversation is
  // not between those two alone.
  EXPECT_EQ(dm["hasOutsider"], true);
  EXPECT_EQ(dm["commands"], app::Json::array());

  // A direct chat is no group.
  CreateRoomOptions o;
  // A single invitation leaves the operator and bob, who never joins. The room is refused as a
  // direct chat all the same, even with the operator asking and the history confirmed.
  o.invite.push_back(*UserId::parse(bob->id()));
  auto dm_room = create_room(test_ctx(), op->client(), o);
  ASSERT_TRUE(dm_room.ok());
  ASSERT_TRUE(op->knows(dm_room->str()));
  EXPECT_EQ(op->err("add_bot_to_room", {{"roomId", dm_room->str()}, {"mxid", bot_id}, {"ackedHistory", "shared"}}),
            "Ботов можно добавлять только в группы, не в личные чаты.");
}

}  // namespace
}  // namespace mvx::apps
