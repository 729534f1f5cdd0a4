// Notifications against the real homeserver. The judge of what a mode or do-not-disturb
// does is Synapse's own push-rule evaluation: each check reads the other user's
// /notifications, which lists exactly the events the server would push to them.
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "calls/call_services.h"
#include "calls/commands.h"
#include "notify/commands.h"
#include "platform/matrix/account_actions.h"
#include "platform/matrix/integration_support.h"
#include "platform/matrix/push_rules.h"
#include "platform/matrix/room_actions.h"
#include "platform/matrix/sync/sliding_sync.h"
#include "platform/matrix/url.h"
#include "platform/settings/settings.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "support/member_sync.h"
#include "sync/client_sync.h"
#include "sync/notifications.h"
#include "sync/people.h"

namespace mvx::notify {
namespace {

using namespace matrix;
using namespace matrix::sync;
using matrix::tesths::test_ctx;
using nlohmann::json;

// One signed-in user with the notification commands and this client installed, and a
// sliding-sync connection that keeps the client's RoomStore current when asked.
struct User {
  testutil::TempDir dir;
  tesths::SignedIn in;
  std::shared_ptr<RoomStore> rooms;
  std::shared_ptr<SlidingSync> ss;
  std::optional<SlidingSync::Stream> stream;
  testutil::DispatchHarness h{false};

  User(const tesths::Homeserver& hs, const std::string& prefix,
       testutil::MemberSync members = testutil::MemberSync::Full) {
    in = tesths::sign_in_new_user(hs, dir.path() / "store", prefix);
    rooms = *mvx::sync::rooms_for(test_ctx(), in.client);
    SlidingSyncConfig cfg{.connection_id = "notify-test", .poll_timeout = std::chrono::milliseconds(500)};
    cfg.extensions = {.to_device = false, .e2ee = false, .account_data = true, .receipts = false};
    cfg.lists.push_back({.name = "all", .batch_size = 100, .timeline_limit = 5,
                         .required_state = testutil::required_state_for(
                             members, {{"m.room.name", ""}, {"m.room.encryption", ""}, {"m.room.power_levels", ""},
                                       {"m.room.create", ""}, {"m.room.member", "*"}})});
    ss = *SlidingSync::build(test_ctx(), rooms, cfg);
    stream.emplace(ss->stream());
    register_notify_commands(h.registry);
    session::set_client(h.state, in.client);
  }
  ~User() { session::set_client(h.state, nullptr); }

  Client& client() { return *in.client; }
  std::string id() const { return in.user.user_id; }

  bool sync_until(const std::function<bool()>& done) {
    for (int i = 0; i < 30; ++i) {
      if (done()) return true;
      if (!stream->next(test_ctx()).ok()) return false;
    }
    return done();
  }

  testutil::Answer call(const std::string& cmd, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    return h.call(cmd, std::move(args), {}, std::chrono::seconds(60));
  }
  void ok(const std::string& cmd, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    auto a = call(cmd, std::move(args));
    ASSERT_TRUE(a.ok) << cmd << ": " << a.error();
  }

  // The event ids the server lists in this user's /notifications.
  std::set<std::string> notified() {
    std::set<std::string> out;
    auto r = client().request(test_ctx(), "GET", {"_matrix", "client", "v3", "notifications"}, {{"limit", "200"}});
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (!r.ok()) return out;
    for (const auto& n : (*r)["notifications"]) out.insert(n["event"]["event_id"].get<std::string>());
    return out;
  }
  bool was_notified(const EventId& e) { return notified().contains(e.str()); }

  json push_rules() {
    auto r = client().request(test_ctx(), "GET", {"_matrix", "client", "v3", "pushrules", ""});
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["global"] : json();
  }
};

int g_txn = 0;
std::string txn() { return "nt" + std::to_string(++g_txn) + "-" + std::to_string(std::time(nullptr)); }

EventId say(User& u, const RoomId& room, const std::string& body, std::optional<json> mentions = std::nullopt) {
  json content = {{"msgtype", "m.text"}, {"body", body}};
  if (mentions) content["m.mentions"] = *mentions;
  auto e = send_message_event(test_ctx(), u.client(), room, "m.room.message", txn(), content);
  EXPECT_TRUE(e.ok()) << e.error().message;
  return *e;
}

class NotifyIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hs = tesths::homeserver_from_env();
    ASSERT_TRUE(hs.ok()) << hs.error().message;
    m_hs = *hs;
  }

  RoomId shared_room(User& owner, std::vector<User*> others, bool direct = false) {
    CreateRoomOptions opt;
    opt.preset = RoomPreset::PrivateChat;
    for (auto* o : others) opt.invite.push_back(*UserId::parse(o->id()));
    opt.is_direct = direct;
    auto room = create_room(test_ctx(), owner.client(), opt);
    EXPECT_TRUE(room.ok()) << room.error().message;
    for (auto* o : others) EXPECT_TRUE(join_room(test_ctx(), o->client(), room->str()).ok());
    return *room;
  }

  tesths::Homeserver m_hs;
};

TEST_F(NotifyIntegration, RoomModesAndClassDefaultsChangeWhatTheServerCounts) {
  User alice(m_hs, "nm_alice");
  User bob(m_hs, "nm_bob");
  const RoomId room = shared_room(alice, {&bob});
  const std::string id = room.str();
  auto mode = [&] { return alice.call("room_notif_mode", {{"roomId", id}}).value; };

  EXPECT_EQ(mode(), "default");
  EXPECT_TRUE(alice.was_notified(say(bob, room, "по умолчанию")));

  alice.ok("set_room_notif_mode", {{"roomId", id}, {"mode", "mute"}});
  EXPECT_EQ(mode(), "mute");
  EXPECT_EQ(alice.call("room_muted", {{"roomId", id}}).value, true);
  EXPECT_FALSE(alice.was_notified(say(bob, room, "заглушено")));
  EXPECT_FALSE(alice.was_notified(say(bob, room, "даже упоминание", json{{"user_ids", {alice.id()}}})));

  alice.ok("set_room_notif_mode", {{"roomId", id}, {"mode", "mentions"}});
  EXPECT_EQ(mode(), "mentions");
  EXPECT_FALSE(alice.was_notified(say(bob, room, "просто так")));
  EXPECT_TRUE(alice.was_notified(say(bob, room, "тебе", json{{"user_ids", {alice.id()}}})));

  // A mode in another letter case is "all messages".
  alice.ok("set_room_notif_mode", {{"roomId", id}, {"mode", "Mute"}});
  EXPECT_EQ(mode(), "all");
  EXPECT_TRUE(alice.was_notified(say(bob, room, "всё подряд")));

  // The one-to-one default at "mentions" silences the room once its own mode is gone.
  alice.ok("set_default_chat_notify_mode", {{"oneToOne", true}, {"mode", "mentions"}});
  EXPECT_EQ(alice.call("default_chat_notify_mode", {{"oneToOne", true}}).value, "mentions");
  EXPECT_EQ(alice.call("default_chat_notify_mode", {{"oneToOne", false}}).value, "all");
  EXPECT_TRUE(alice.was_notified(say(bob, room, "своё правило ещё есть")));
  alice.ok("reset_room_notif_mode", {{"roomId", id}});
  EXPECT_EQ(mode(), "default");
  EXPECT_FALSE(alice.was_notified(say(bob, room, "по умолчанию теперь тихо")));
  alice.ok("reset_room_notif_mode", {{"roomId", id}});  // nothing to delete: still null

  // Activity-only sets all four defaults and the item; switching it off brings "all" back.
  alice.ok("set_my_activity_only", {{"enabled", false}});
  EXPECT_EQ(alice.call("get_my_activity_only").value, false);
  EXPECT_TRUE(alice.was_notified(say(bob, room, "снова громко")));
  alice.ok("set_my_activity_only", {{"enabled", true}});
  EXPECT_EQ(alice.call("get_my_activity_only").value, true);
  EXPECT_EQ(alice.call("default_chat_notify_mode", {{"oneToOne", false}}).value, "mentions");
  EXPECT_FALSE(alice.was_notified(say(bob, room, "тихо везде")));

  alice.ok("set_room_mute", {{"roomId", id}, {"muted", true}});
  EXPECT_EQ(mode(), "mute");
  alice.ok("set_room_mute", {{"roomId", id}, {"muted", false}});
  EXPECT_EQ(mode(), "all");
  EXPECT_TRUE(alice.was_notified(say(bob, room, "снова всё")));

  // The @room switch.
  alice.ok("set_room_mentions_notify", {{"enabled", false}});
  EXPECT_EQ(alice.call("room_mentions_notify").value, false);
  alice.ok("set_room_mentions_notify", {{"enabled", true}});
  EXPECT_EQ(alice.call("room_mentions_notify").value, true);
}

TEST_F(NotifyIntegration, DoNotDisturbLetsExactlyTheExceptionsThroughAndEndsWhereItBegan) {
  User alice(m_hs, "nd_alice");
  User bob(m_hs, "nd_bob");
  User carol(m_hs, "nd_carol");
  User dave(m_hs, "nd_dave");
  const RoomId with_bob = shared_room(alice, {&bob});
  const RoomId with_carol = shared_room(alice, {&carol});
  const RoomId with_dave = shared_room(alice, {&dave});

  const json before = alice.push_rules();
  alice.ok("add_dnd_exception_user", {{"userId", bob.id()}});
  alice.ok("add_dnd_exception_room", {{"roomId", with_carol.str()}});
  alice.ok("add_dnd_exception_user", {{"userId", bob.id()}});  // listed once
  EXPECT_EQ(alice.push_rules(), before);  // exceptions change no rule while do-not-disturb is off
  auto ex = alice.call("get_dnd_exceptions");
  ASSERT_TRUE(ex.ok) << ex.error();
  EXPECT_EQ(ex.value["users"], nlohmann::ordered_json::array({bob.id()}));
  EXPECT_EQ(ex.value["rooms"], nlohmann::ordered_json::array({with_carol.str()}));

  alice.ok("set_dnd_enabled", {{"durationMs", 0}, {"exceptMentions", false}});
  auto st = alice.call("get_dnd_state", {{"preferServer", true}});
  EXPECT_EQ(st.value.dump(), R"({"enabled":true,"untilTs":0,"exceptMentions":false})");
  EXPECT_TRUE(alice.was_notified(say(bob, with_bob, "я в исключениях")));
  EXPECT_TRUE(alice.was_notified(say(carol, with_carol, "комната в исключениях")));
  EXPECT_FALSE(alice.was_notified(say(dave, with_dave, "меня не слышно")));
  EXPECT_FALSE(alice.was_notified(say(dave, with_dave, "и так", json{{"user_ids", {alice.id()}}})));

  // An exception added while it is on gets its rule at once, above the catch-all.
  alice.ok("add_dnd_exception_room", {{"roomId", with_dave.str()}});
  EXPECT_TRUE(alice.was_notified(say(dave, with_dave, "теперь слышно")));
  alice.ok("remove_dnd_exception_room", {{"roomId", with_dave.str()}});
  EXPECT_FALSE(alice.was_notified(say(dave, with_dave, "снова тихо")));

  // exceptMentions: mentions pass, the rest stays silent; switching it off again drops them.
  alice.ok("set_dnd_enabled", {{"durationMs", 3'600'000}, {"exceptMentions", true}});
  EXPECT_TRUE(alice.was_notified(say(dave, with_dave, "упоминание", json{{"user_ids", {alice.id()}}})));
  EXPECT_FALSE(alice.was_notified(say(dave, with_dave, "не упоминание")));
  alice.ok("set_dnd_enabled", {{"durationMs", 0}, {"exceptMentions", false}});
  EXPECT_FALSE(alice.was_notified(say(dave, with_dave, "упоминание мимо", json{{"user_ids", {alice.id()}}})));

  // Not expired: nothing to end.
  EXPECT_EQ(alice.call("disable_dnd", {{"onlyIfExpired", true}}).value, false);
  auto off = alice.call("disable_dnd", {{"onlyIfExpired", false}});
  ASSERT_TRUE(off.ok) << off.error();
  EXPECT_EQ(off.value, true);
  EXPECT_EQ(alice.push_rules(), before);
  EXPECT_TRUE(alice.was_notified(say(dave, with_dave, "всё как было")));
  EXPECT_EQ(alice.call("get_dnd_state", {{"preferServer", true}}).value["enabled"], false);

  // The app-wide switch owns ".m.rule.master".
  alice.ok("set_notifications_enabled", {{"enabled", false}});
  EXPECT_EQ(alice.call("get_notifications_enabled").value, false);
  EXPECT_FALSE(alice.was_notified(say(bob, with_bob, "всё выключено")));
  alice.ok("set_notifications_enabled", {{"enabled", true}});
  EXPECT_TRUE(alice.was_notified(say(bob, with_bob, "всё включено")));

  // A pattern that would match everyone never becomes a rule.
  auto star = alice.call("add_dnd_exception_user", {{"userId", "*"}});
  EXPECT_FALSE(star.ok);
}

// The rule requests of do-not-disturb refused one at a time by the fault proxy in front of
// alice (each fault names one rule of hers, so no other test meets it): a refused rule change
// leaves the exception list as it was, switching on goes past a refused rule and answers it,
// and calling again completes what is missing.
TEST_F(NotifyIntegration, RefusedRuleChangesLeaveTheListAsItWasAndARepeatedCallCompletesThem) {
  if (m_hs.proxy_url.empty()) GTEST_SKIP() << "the stack runs without its fault proxy";
  tesths::Homeserver via = m_hs;
  via.base_url = m_hs.proxy_url;
  User alice(via, "nf_alice");
  User bob(m_hs, "nf_bob");
  User carol(m_hs, "nf_carol");
  const RoomId with_bob = shared_room(alice, {&bob});
  const RoomId with_carol = shared_room(alice, {&carol});
  const std::string bob_rule =
      "/_matrix/client/v3/pushrules/global/override/" + pct_encode("raveda.quorvel.call.dnd.allow.user." + bob.id());
  auto refuse_once = [&](const std::string& method) {
    ASSERT_TRUE(tesths::add_fault(test_ctx(), m_hs.proxy_url,
                                  {{"kind", "status"}, {"status", 403}, {"method", method}, {"path_prefix", bob_rule},
                                   {"count", 1}, {"body", {{"errcode", "M_FORBIDDEN"}, {"error", "refused"}}}})
                    .ok());
  };
  auto users = [&] { return alice.call("get_dnd_exceptions").value["users"]; };
  const auto none = nlohmann::ordered_json::array();
  const auto just_bob = nlohmann::ordered_json::array({bob.id()});
  const json on = {{"durationMs", 0}, {"exceptMentions", false}};

  alice.ok("set_dnd_enabled", on);
  refuse_once("PUT");
  EXPECT_FALSE(alice.call("add_dnd_exception_user", {{"userId", bob.id()}}).ok);
  EXPECT_EQ(users(), none);
  EXPECT_FALSE(alice.was_notified(say(bob, with_bob, "ещё не исключение")));
  alice.ok("add_dnd_exception_user", {{"userId", bob.id()}});
  EXPECT_EQ(users(), just_bob);
  EXPECT_TRUE(alice.was_notified(say(bob, with_bob, "исключение")));

  refuse_once("DELETE");
  EXPECT_FALSE(alice.call("remove_dnd_exception_user", {{"userId", bob.id()}}).ok);
  EXPECT_EQ(users(), just_bob);  // still listed, and still let through
  EXPECT_TRUE(alice.was_notified(say(bob, with_bob, "всё ещё исключение")));
  alice.ok("remove_dnd_exception_user", {{"userId", bob.id()}});
  EXPECT_EQ(users(), none);
  EXPECT_FALSE(alice.was_notified(say(bob, with_bob, "больше не исключение")));

  // Switching on again with two exceptions, bob's rule refused: carol's room still gets its rule.
  alice.ok("add_dnd_exception_user", {{"userId", bob.id()}});
  alice.ok("add_dnd_exception_room", {{"roomId", with_carol.str()}});
  for (const char* repair : {"add_dnd_exception_user", "set_dnd_enabled"}) {
    SCOPED_TRACE(repair);
    refuse_once("PUT");
    auto partly = alice.call("set_dnd_enabled", on);
    EXPECT_FALSE(partly.ok);
    EXPECT_NE(partly.error().find("push-правило исключения не установлено"), std::string::npos) << partly.error();
    EXPECT_EQ(alice.call("get_dnd_state", {{"preferServer", true}}).value["enabled"], true);
    EXPECT_TRUE(alice.was_notified(say(carol, with_carol, std::string("комната проходит ") + repair)));
    EXPECT_FALSE(alice.was_notified(say(bob, with_bob, std::string("бобу тихо ") + repair)));
    // Calling again, either the exception that is already listed or switching on once more.
    if (std::string_view(repair) == "set_dnd_enabled") {
      alice.ok("set_dnd_enabled", on);
    } else {
      alice.ok(repair, {{"userId", bob.id()}});
    }
    EXPECT_TRUE(alice.was_notified(say(bob, with_bob, std::string("боб снова слышен ") + repair)));
    EXPECT_TRUE(alice.was_notified(say(carol, with_carol, std::string("комната всё так же ") + repair)));
  }
  EXPECT_EQ(users(), just_bob);

  // Switching off with the catch-all's delete refused: no exception went before it, so bob and
  // carol's room still pass while do-not-disturb stays on; the failure is the answer, and
  // calling again ends it.
  const std::string silence_rule =
      "/_matrix/client/v3/pushrules/global/override/" + pct_encode("raveda.quorvel.call.dnd.silence");
  ASSERT_TRUE(tesths::add_fault(test_ctx(), m_hs.proxy_url,
                                {{"kind", "status"}, {"status", 403}, {"method", "DELETE"}, {"path_prefix", silence_rule},
                                 {"count", 1}, {"body", {{"errcode", "M_FORBIDDEN"}, {"error", "refused"}}}})
                  .ok());
  auto half = alice.call("disable_dnd", {{"onlyIfExpired", false}});
  EXPECT_FALSE(half.ok);
  EXPECT_NE(half.error().find("push-правило «не беспокоить» не снято"), std::string::npos) << half.error();
  EXPECT_EQ(alice.call("get_dnd_state", {{"preferServer", true}}).value["enabled"], true);
  EXPECT_TRUE(alice.was_notified(say(bob, with_bob, "исключение после сбоя")));
  EXPECT_TRUE(alice.was_notified(say(carol, with_carol, "комната после сбоя")));
  alice.ok("disable_dnd", {{"onlyIfExpired", false}});
  EXPECT_EQ(alice.call("get_dnd_state", {{"preferServer", true}}).value["enabled"], false);
}

// The call rule is placed right below the silence rule it found; when that rule went in the
// meantime (do-not-disturb ended on another device) the placement is refused and the rule goes
// in without a place. The proxy shows the silence rule to the first look while the server has
// none, so the first case is Synapse's own answer (400); the others set the answer themselves.
// A 400 while the silence rule is really there stays a failure.
TEST_F(NotifyIntegration, TheCallRuleGoesInWhenTheSilenceRuleWentMeanwhile) {
  if (m_hs.proxy_url.empty()) GTEST_SKIP() << "the stack runs without its fault proxy";
  auto s = settings::defaults();
  s.homeserver_url = m_hs.proxy_url;  // the direct requests of the call rule go through the proxy
  settings::set_current(s);
  User bob(m_hs, "nf_callrule");
  calls::register_calls_commands(bob.h.registry);
  const std::string rules = "/_matrix/client/v3/pushrules/global/override/";
  const std::string silence_path = rules + "raveda.quorvel.call.dnd.silence";
  const std::string call_path = rules + std::string(calls::kIncomingCallRuleId);
  auto has_call_rule = [&] {
    const json rules = bob.push_rules();
    for (const auto& r : rules["override"])
      if (r.value("rule_id", "") == calls::kIncomingCallRuleId) return true;
    return false;
  };
  struct Case {
    const char* what;
    bool silence_on;      // do-not-disturb really on
    bool shown_silence;   // the first look at the silence rule answered as if it were there
    int put_status;       // the placement's answer set by the proxy (0: the server's own)
    bool ok;
  };
  const Case cases[] = {
      {"Synapse's answer", false, true, 0, true},
      {"404", false, true, 404, true},
      {"400", false, true, 400, true},
      {"400 with the silence rule there", true, false, 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(tesths::clear_faults(test_ctx(), m_hs.proxy_url).ok());
    (void)bob.client().request(test_ctx(), "DELETE",
                               {"_matrix", "client", "v3", "pushrules", "global", "override",
                                std::string(calls::kIncomingCallRuleId)});  // absent is fine
    if (c.silence_on) {
      bob.ok("set_dnd_enabled", {{"durationMs", 0}, {"exceptMentions", false}});
    } else {
      bob.ok("disable_dnd", {{"onlyIfExpired", false}});
    }
    if (c.shown_silence) {
      ASSERT_TRUE(tesths::add_fault(test_ctx(), m_hs.proxy_url,
                                    {{"kind", "status"}, {"status", 200}, {"method", "GET"}, {"path_prefix", silence_path},
                                     {"count", 1}, {"body", {{"rule_id", "raveda.quorvel.call.dnd.silence"}, {"actions", json::array()}}}})
                      .ok());
    }
    if (c.put_status != 0) {
      ASSERT_TRUE(tesths::add_fault(test_ctx(), m_hs.proxy_url,
                                    {{"kind", "status"}, {"status", c.put_status}, {"method", "PUT"}, {"path_prefix", call_path},
                                     {"count", 1}, {"body", {{"errcode", "M_UNKNOWN"}, {"error", "refused by the test"}}}})
                      .ok());
    }
    auto a = bob.call("install_call_member_push_rule");
    EXPECT_EQ(a.ok, c.ok) << a.error();
    EXPECT_EQ(has_call_rule(), c.ok);
  }
  ASSERT_TRUE(tesths::clear_faults(test_ctx(), m_hs.proxy_url).ok());
  bob.ok("disable_dnd", {{"onlyIfExpired", false}});
  settings::set_current(settings::defaults());
}

// Switching off with an exception rule's delete refused after the catch-all went: nothing
// silences any more, so the answer says do-not-disturb is off with exceptions left, the state
// reads off with an end that has passed, and the UI's expiry call (or any repeat) removes the
// rule that is left.
TEST_F(NotifyIntegration, ExceptionRulesLeftBehindBySwitchingOffGoWithTheNextCall) {
  if (m_hs.proxy_url.empty()) GTEST_SKIP() << "the stack runs without its fault proxy";
  tesths::Homeserver via = m_hs;
  via.base_url = m_hs.proxy_url;
  User alice(via, "nl_alice");
  User bob(m_hs, "nl_bob");
  const RoomId with_bob = shared_room(alice, {&bob});
  const json before = alice.push_rules();
  const std::string bob_rule_id = "raveda.quorvel.call.dnd.allow.user." + bob.id();
  auto has_bob_rule = [&] {
    const json rules = alice.push_rules();
    for (const auto& r : rules["override"])
      if (r["rule_id"] == bob_rule_id) return true;
    return false;
  };
  alice.ok("add_dnd_exception_user", {{"userId", bob.id()}});
  alice.ok("set_dnd_enabled", {{"durationMs", 0}, {"exceptMentions", false}});
  ASSERT_TRUE(has_bob_rule());

  ASSERT_TRUE(tesths::add_fault(test_ctx(), m_hs.proxy_url,
                                {{"kind", "status"}, {"status", 403}, {"method", "DELETE"},
                                 {"path_prefix", "/_matrix/client/v3/pushrules/global/override/" + pct_encode(bob_rule_id)},
                                 {"count", 1}, {"body", {{"errcode", "M_FORBIDDEN"}, {"error", "refused"}}}})
                  .ok());
  auto half = alice.call("disable_dnd", {{"onlyIfExpired", false}});
  EXPECT_FALSE(half.ok);
  EXPECT_NE(half.error().find("«не беспокоить» выключен, но push-правила исключений не сняты"), std::string::npos)
      << half.error();
  auto st = alice.call("get_dnd_state", {{"preferServer", true}});
  EXPECT_EQ(st.value["enabled"], false);
  EXPECT_GT(st.value["untilTs"].get<uint64_t>(), 0u);  // ended: the UI's poll ends it for good
  EXPECT_TRUE(has_bob_rule());
  EXPECT_TRUE(alice.was_notified(say(bob, with_bob, "тишины больше нет")));

  EXPECT_EQ(alice.call("disable_dnd", {{"onlyIfExpired", true}}).value, true);
  EXPECT_FALSE(has_bob_rule());
  EXPECT_EQ(alice.push_rules(), before);
  st = alice.call("get_dnd_state", {{"preferServer", true}});
  EXPECT_EQ(st.value.dump(), R"({"enabled":false,"untilTs":0,"exceptMentions":false})");
}

TEST_F(NotifyIntegration, ExpiredDoNotDisturbHoldsUntilTheUiEndsIt) {
  User alice(m_hs, "ne_alice");
  User bob(m_hs, "ne_bob");
  const RoomId room = shared_room(alice, {&bob}, true);
  const json before = alice.push_rules();
  alice.ok("set_dnd_enabled", {{"durationMs", 1500}, {"exceptMentions", false}});
  EXPECT_EQ(alice.call("disable_dnd", {{"onlyIfExpired", true}}).value, false);  // still running
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  auto st = alice.call("get_dnd_state", {{"preferServer", true}});
  EXPECT_EQ(st.value["enabled"], false);
  EXPECT_GT(st.value["untilTs"].get<uint64_t>(), 0u);
  EXPECT_FALSE(alice.was_notified(say(bob, room, "ещё тихо до disable_dnd")));
  EXPECT_EQ(alice.call("disable_dnd", {{"onlyIfExpired", true}}).value, true);
  EXPECT_EQ(alice.push_rules(), before);
  EXPECT_TRUE(alice.was_notified(say(bob, room, "снова слышно")));

  // The direct chat of an excepted user joins "roomIds"; the resolved lists carry names.
  ASSERT_TRUE(set_account_data(test_ctx(), alice.client(), "m.direct", json{{bob.id(), {room.str()}}}).ok());
  ASSERT_TRUE(alice.sync_until([&] { return !alice.rooms->direct_targets(room.str()).empty(); }));
  alice.ok("add_dnd_exception_room", {{"roomId", "!elsewhere:" + m_hs.server_name}});
  alice.ok("add_dnd_exception_user", {{"userId", bob.id()}});
  auto ex = alice.call("get_dnd_exceptions");
  EXPECT_EQ(ex.value["roomIds"], nlohmann::ordered_json::array({"!elsewhere:" + m_hs.server_name, room.str()}));
  auto resolved = alice.call("dnd_exceptions_resolved");
  ASSERT_TRUE(resolved.ok) << resolved.error();
  EXPECT_EQ(resolved.value["contacts"][0]["user_id"], bob.id());
  EXPECT_EQ(resolved.value["contacts"][0]["display_name"], bob.in.user.localpart);
  EXPECT_EQ(resolved.value["chats"][0]["name"], "!elsewhere:" + m_hs.server_name);  // unknown room: its id
  alice.ok("remove_dnd_exception_user", {{"userId", bob.id()}});
  EXPECT_EQ(alice.call("get_dnd_exceptions").value["users"], nlohmann::ordered_json::array());
}

TEST_F(NotifyIntegration, SweepRedactsOnlyOwnMessagesOlderThanTheTime) {
  User alice(m_hs, "ns_alice");
  User bob(m_hs, "ns_bob");
  const RoomId room = shared_room(alice, {&bob});
  const EventId old_own = say(alice, room, "старое");
  const EventId others = say(bob, room, "чужое");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const EventId fresh_own = say(alice, room, "свежее");
  ASSERT_TRUE(alice.sync_until([&] { return alice.rooms->room(room.str()).has_value(); }));

  auto zero = alice.call("autodelete_sweep", {{"roomId", room.str()}, {"ttlSecs", 0}});
  ASSERT_TRUE(zero.ok) << zero.error();
  EXPECT_EQ(zero.value, 0);  // 0 is "no auto-delete", never "everything"
  auto swept = alice.call("autodelete_sweep", {{"roomId", room.str()}, {"ttlSecs", 2}});
  ASSERT_TRUE(swept.ok) << swept.error();
  EXPECT_EQ(swept.value, 1);
  auto redacted = [&](const EventId& e) {
    auto ev = get_event(test_ctx(), alice.client(), room, e);
    return ev.ok() && ev->event.is_redacted();
  };
  EXPECT_TRUE(redacted(old_own));
  EXPECT_FALSE(redacted(others));
  EXPECT_FALSE(redacted(fresh_own));

  EXPECT_EQ(alice.call("autodelete_sweep", {{"roomId", "!nope:" + m_hs.server_name}, {"ttlSecs", 5}}).error(),
            "комната не найдена");
  EXPECT_FALSE(alice.call("autodelete_sweep", {{"roomId", "nope"}, {"ttlSecs", 5}}).ok);

  // The times of rooms.
  EXPECT_EQ(alice.call("get_autodelete_ttls").value, nlohmann::ordered_json::object());
  alice.ok("set_autodelete_ttl", {{"roomId", "!a:x"}, {"ttlSecs", 86400}});
  auto two = alice.call("set_autodelete_ttl", {{"roomId", "!b:x"}, {"ttlSecs", 3600}});
  EXPECT_EQ(two.value.size(), 2u);
  auto one = alice.call("set_autodelete_ttl", {{"roomId", "!a:x"}, {"ttlSecs", 0}});
  EXPECT_EQ(one.value.dump(), R"({"!b:x":3600})");
}

// The cases computed from the room's members, with every member synced and with the lazy
// members of the application's own sync.
class NotifyMembers : public NotifyIntegration, public ::testing::WithParamInterface<testutil::MemberSync> {};
INSTANTIATE_TEST_SUITE_P(Members, NotifyMembers, testutil::kMemberSyncs, testutil::member_sync_name);

// The sender's display name leads the body in a group, and a mention is told by the
// m.mentions list or, without one, by the own display name in the text. Bob says more than a
// sync window's worth before alice first syncs, so her lazy sync starts from his messages.
TEST_P(NotifyMembers, MessageNotifyFollowsSync) {
  User alice(m_hs, "nn_alice", GetParam());
  User bob(m_hs, "nn_bob", GetParam());
  ASSERT_TRUE(set_display_name(test_ctx(), alice.client(), "Алиса").ok());
  ASSERT_TRUE(set_display_name(test_ctx(), bob.client(), "Борис").ok());
  const RoomId room = shared_room(bob, {&alice});
  for (int i = 0; i < 6; ++i) say(bob, room, "болтовня");
  mvx::sync::register_message_notify_handler(alice.h.handle, *alice.rooms, alice.id());
  ASSERT_TRUE(alice.sync_until([&] {
    auto r = alice.rooms->room(room.str());
    return r && r->info().joined_members_count() == 2;
  }));
  auto notices = [&] {
    std::map<std::string, shell::EmittedEvent> out;
    for (auto& e : alice.h.shell.events())
      if (e.event == "message-notify") out.emplace(e.payload["eventId"].get<std::string>(), e);
    return out;
  };
  const EventId plain = say(bob, room, "привет\nвсем");
  const EventId listed = say(bob, room, "тебе", json{{"user_ids", {alice.id()}}});
  const EventId named = say(bob, room, "Алиса, а ты?");
  const EventId own = say(alice, room, "своё не уведомляет");
  const EventId after = say(bob, room, "последнее");
  ASSERT_TRUE(alice.sync_until([&] { return notices().contains(after.str()); }));
  auto got = notices();
  EXPECT_FALSE(got.contains(own.str()));
  ASSERT_TRUE(got.contains(plain.str()) && got.contains(listed.str()) && got.contains(named.str()));
  const auto& first = got.at(plain.str());
  EXPECT_EQ(first.target, "main");
  // Not a direct chat: the sender's name leads the body.
  EXPECT_EQ(first.payload["body"], "Борис: привет всем");
  EXPECT_EQ(first.payload["isMention"], false);
  EXPECT_EQ(got.at(listed.str()).payload["isMention"], true);
  EXPECT_EQ(got.at(named.str()).payload["body"], "Борис: Алиса, а ты?");
  EXPECT_EQ(got.at(named.str()).payload["isMention"], true) << "the own display name in the text";
  EXPECT_EQ(got.at(after.str()).payload["isMention"], false);
}

}  // namespace
}  // namespace mvx::notify
