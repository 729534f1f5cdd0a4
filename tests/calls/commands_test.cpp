// The calls commands through the real dispatcher: registration, argument errors before the
// client, answers without a client, and what they do with a signed-in client whose homeserver
// cannot be reached (local reads answer, writes report the network, the book stays sound).
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "calls/call_member_book.h"
#include "calls/call_state.h"
#include "calls/hangup.h"
#include "rooms/rooms_common.h"
#include "platform/settings/settings.h"
#include "session/client_access.h"
#include "session/neighbours.h"
#include "platform/http/test_server.h"
#include "support/dispatch_harness.h"
#include "support/refused_origins.h"
#include "sync/roomlist/roomlist_fixture.h"
#include "support/bare_command.h"

namespace mvx::calls {
namespace {

using namespace sync::testing;
using nlohmann::json;

// Each command with its answer to a call without arguments and without a client.
using Command = testutil::BareCommand;
// The second field names the argument that a bare call is told is missing. It is empty for
// commands that can be called without arguments.
const std::vector<Command> kCommands = {
    {"send_call_member", "roomId"}, {"clear_call_member", "roomId"}, {"clear_stale_call_member", "roomId"},
    {"prepare_room_for_calls", "roomId"}, {"room_call_state", "roomId"}, {"rooms_with_active_call", ""},
    {"call_targets", "roomId"}, {"livekit_jwt", "roomId"}, {"send_call_event", "roomId"},
    {"install_call_member_push_rule", ""}, {"call_history", ""}, {"get_favorites", ""}, {"set_favorite", "userId"},
    {"favorite_contacts", ""}};

// Builds the state event of one user's membership under the key "_<user>_DEV", the same form that
// own_state_key gives for device DEV. The origin timestamp is written in afterwards so that the
// caller decides how old the membership looks.
json call_member(const std::string& user, const std::string& call, int64_t origin) {
  json e = state_ev(std::string(kCallMemberType), "_" + user + "_DEV",
                    {{"application", "m.call"}, {"scope", "m.room"}, {"call_id", call}}, user);
  e["origin_server_ts"] = origin;
  return e;
}

// Runs commands through the dispatcher against a harness that starts without a client; tests that
// need one build a Fixture and pass its client to set_client. The settings are process-wide, so
// they are set before a test and put back to the defaults after it.
class CallsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = settings::defaults();
    s.homeserver_url = "http://127.0.0.1:9";  // nothing listens
    settings::set_current(s);
  }
  // Drops the client first, then lets the teardown empty the call book and move the generation
  // counters, so nothing a test left behind reaches the next one.
  void TearDown() override {
    session::set_client(h.state, nullptr);
    session::neighbours::teardown_active_timeline(Context::background(), h.state);
    settings::set_current(settings::defaults());
  }
  testutil::Answer call(const std::string& cmd, app::Json args = app::Json::object()) {
    return h.call(cmd, std::move(args));
  }
  testutil::DispatchHarness h;
};

// No client is set in this test, so an "invalid args" answer shows that the arguments were parsed
// before the client was looked up.
TEST_F(CallsCommands, EveryCommandIsRegisteredAndReadsItsArgumentsFirst) {
  for (const auto& c : kCommands) {
    const auto& cmd = c.name;
    ASSERT_NE(app::find_command(cmd), nullptr) << cmd;
    EXPECT_TRUE(h.registry.has(cmd)) << cmd;
    auto a = call(cmd);
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_EQ(a.error(), c.bare_answer()) << cmd;
  }
  // The target is a number where a user id string belongs, so the parse fails although the
  // required arguments are there.
  EXPECT_TRUE(call("send_call_member", {{"roomId", "!r:hs"}, {"callId", "c"}, {"targets", {1}}})
                  .error()
                  .starts_with("invalid args"));
  EXPECT_TRUE(call("call_history", {{"limit", -1}}).error().starts_with("invalid args"));
  EXPECT_TRUE(call("call_history", {{"limit", 1.5}}).error().starts_with("invalid args"));
  // A null limit counts as no limit given: the call gets past the parsing and stops at the missing
  // client, unlike -1 and 1.5 above.
  EXPECT_EQ(call("call_history", {{"limit", nullptr}}).error(), "не залогинен");
  EXPECT_EQ(call("set_favorite", {{"userId", "x"}, {"on", true}}).error(), "не залогинен");
}

TEST_F(CallsCommands, LocalCallState) {
  Fixture f(uid("me"));
  const uint64_t now = rooms::now_unix_ms();
  // Both rooms have the same two members, but just the first holds a membership event, stamped
  // with the current time so that it counts as live.
  f.apply({{.id = rid("call"), .joined = {uid("me"), uid("ann")},
            .extra_state = {call_member(uid("ann"), "c1", static_cast<int64_t>(now))}},
           {.id = rid("quiet"), .joined = {uid("me"), uid("ann")}}});
  session::set_client(h.state, f.client);

  // A well-formed id of a room the client does not know is answered as a room without a call,
  // while a malformed id is an error.
  auto unknown = call("room_call_state", {{"roomId", rid("nowhere")}});
  ASSERT_TRUE(unknown.ok) << unknown.error();
  EXPECT_EQ(unknown.value["roomId"], rid("nowhere"));
  EXPECT_EQ(unknown.value["active"], false);
  EXPECT_FALSE(call("room_call_state", {{"roomId", "garbage"}}).ok);

  auto state = call("room_call_state", {{"roomId", rid("call")}});
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(state.value["callId"], "c1");
  // The own user has published no membership here, so ann is the single entry.
  EXPECT_EQ(state.value["others"], json({uid("ann")}));

  auto active = call("rooms_with_active_call");
  ASSERT_TRUE(active.ok);
  // The quiet room has to be absent: two joined members do not make a call.
  ASSERT_EQ(active.value.size(), 1u);
  EXPECT_EQ(active.value[0]["roomId"], rid("call"));
}

TEST_F(CallsCommands, WritesWithTheHomeserverDown) {
  Fixture f(uid("me"));
  f.apply({{.id = rid("g"), .joined = {uid("me"), uid("ann")}}});
  session::set_client(h.state, f.client);

  EXPECT_EQ(call("send_call_member", {{"roomId", rid("unknown")}, {"callId", "c"}}).error(), "комната не найдена");
  EXPECT_FALSE(call("send_call_member", {{"roomId", "garbage"}, {"callId", "c"}}).ok);
  // The opening words are those describe_call_member_error uses for status 0 with a detail text,
  // which means no HTTP answer came back.
  auto sent = call("send_call_member", {{"roomId", rid("g")}, {"callId", "c"}, {"initiator", true}, {"ring", true}});
  EXPECT_TRUE(sent.error().starts_with("сеть недоступна (")) << sent.error();
  {
    // The block releases the guard before the next command, which needs the same book.
    auto book = h.state.call_members.lock(tctx());
    ASSERT_TRUE(book.ok());
    // decide_publish enters the record before the write is sent, so an empty map means that the
    // failed write took it out again.
    EXPECT_TRUE(book.value()->published.empty());  // never reached the server: no record kept
  }

  // Strict: the failure is answered; its debounce entry is dropped, so the next one tries again.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call("clear_call_member", {{"roomId", rid("g")}, {"callId", "c"}, {"strict", true}}).error(),
              "отбой не прошёл: HTTP 0");
  {
    auto book = h.state.call_members.lock(tctx());
    // Both rounds of the loop raised the room's count, 0 to 2, although neither hang-up got
    // through. decide_publish copies this count into its plan.
    EXPECT_EQ(book.value()->hangups[rid("g")], 2u);
    EXPECT_TRUE(book.value()->debounce.empty());
  }
  // Not strict: null, and the retry runs in the background (quickly here) and gives up.
  set_clear_retry_pauses({std::chrono::milliseconds(10), std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
  EXPECT_TRUE(call("clear_call_member", {{"roomId", rid("g")}}).value.is_null());
  // The pauses add up to 30 ms and a refused loopback connection fails quickly, so 300 ms leaves
  // ample room.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its three quick attempts end

  // Preparation cannot read the levels: the room is let go, so the next call tries again.
  EXPECT_TRUE(call("prepare_room_for_calls", {{"roomId", rid("g")}}).value.is_null());
  EXPECT_FALSE(h.state.call_members.lock(tctx()).value()->preparing.contains(rid("g")));
  // An invalid room id stays taken in hand.
  EXPECT_TRUE(call("prepare_room_for_calls", {{"roomId", "garbage"}}).value.is_null());
  EXPECT_TRUE(h.state.call_members.lock(tctx()).value()->preparing.contains("garbage"));

  auto targets = call("call_targets", {{"roomId", rid("g")}, {"explicit", {uid("ann"), uid("me")}}});
  ASSERT_TRUE(targets.ok);
  // The own id is dropped even from an explicitly given list.
  EXPECT_EQ(targets.value, json({uid("ann")}));
  EXPECT_TRUE(call("livekit_jwt", {{"roomId", rid("g")}}).error().size() > 0);
  EXPECT_FALSE(call("install_call_member_push_rule").ok);
  // Only the call events of the call screen go through send_call_event.
  for (const char* type : {"m.room.message", "m.room.power_levels", "raveda.quorvel.call.log.v1/../x"})
    EXPECT_EQ(call("send_call_event", {{"roomId", rid("g")}, {"eventType", type}, {"content", json::object()}}).error(),
              fmt::format("событие {} звонком не отправляется", type));
  EXPECT_FALSE(call("send_call_event", {{"roomId", rid("g")}, {"eventType", "raveda.quorvel.call.log.v1"},
                                        {"content", json::object()}})
                   .ok);
  // The pauses are not part of the fixture and TearDown leaves them alone, so the long ones are
  // put back here for later tests.
  set_clear_retry_pauses({std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(45)});
}

TEST_F(CallsCommands, LivekitCredentialsGoOnlyToAnOriginThatPassesTheCredentialRule) {
  // One listener plays the homeserver (the OpenID token) and the credentials service.
  testutil::TestServer server([](const testutil::ReceivedRequest& r) {
    testutil::Reply rep;
    // The path alone decides the reply: the credentials request ends in /sfu/get, and anything
    // else gets the OpenID token.
    rep.body = r.target.ends_with("/sfu/get") ? R"({"url":"wss://sfu","jwt":"j"})" : R"({"access_token":"o"})";
    return rep;
  });
  const std::string hostport = fmt::format("127.0.0.1:{}", server.port());
  auto s = settings::current();
  // The homeserver is reachable in this test, so an empty request list below means that nothing
  // was sent, not that a connection failed.
  s.homeserver_url = "http://" + hostport;
  settings::set_current(s);
  Fixture f(uid("me"));
  f.apply({{.id = rid("g"), .joined = {uid("me"), uid("ann")}}});
  session::set_client(h.state, f.client);
  for (const auto& origin : testutil::refused_origins(hostport)) {
    s.livekit_origin = origin;
    settings::set_current(s);
    auto a = call("livekit_jwt", {{"roomId", rid("g")}});
    EXPECT_TRUE(a.error().starts_with("livekitOrigin: ")) << origin << ": " << a.error();
  }
  // Checked before an accepted origin is set, because the server's list keeps growing with later
  // requests.
  EXPECT_TRUE(server.requests().empty()) << "not even the OpenID token is asked for";

  // The trailing slash must not be doubled when the path is appended: the request below arrives at
  // /lk-jwt/sfu/get, not //lk-jwt/sfu/get.
  s.livekit_origin = "http://" + hostport + "/";
  settings::set_current(s);
  auto a = call("livekit_jwt", {{"roomId", rid("g")}});
  ASSERT_TRUE(a.ok) << a.error();
  EXPECT_EQ(a.value["jwt"], "j");
  auto seen = server.requests();
  // The token request comes first and the credentials request second, hence index 1 below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/lk-jwt/sfu/get");
}

TEST_F(CallsCommands, TeardownEmptiesTheBookAndMovesTheGenerations) {
  {
    // Puts one entry into each of the five containers checked at the end. The guard is released
    // with the block, since the teardown needs the book too.
    auto book = h.state.call_members.lock(tctx());
    book.value()->published["!r:hs|c"] = {};
    book.value()->hangups["!r:hs"] = 1;
    book.value()->debounce["!r:hs|c"] = 1;
    book.value()->preparing.insert("!r:hs");
    book.value()->room_locks["!r:hs"] = std::make_shared<rt::AsyncMutex<>>();
  }
  // The counters are process-wide and the TearDown of earlier tests moves them as well, so the
  // test compares with the value read here rather than with a fixed number.
  const uint64_t gen = session::neighbours::CALL_MEMBER_GEN.load();
  const uint64_t state_gen = session::neighbours::CALL_STATE_GEN.load();
  session::neighbours::teardown_active_timeline(tctx(), h.state);
  EXPECT_EQ(session::neighbours::CALL_MEMBER_GEN.load(), gen + 1);
  EXPECT_EQ(session::neighbours::CALL_STATE_GEN.load(), state_gen + 1);
  auto book = h.state.call_members.lock(tctx());
  EXPECT_TRUE(book.value()->published.empty());
  EXPECT_TRUE(book.value()->hangups.empty());
  EXPECT_TRUE(book.value()->debounce.empty());
  EXPECT_TRUE(book.value()->preparing.empty());
  EXPECT_TRUE(book.value()->room_locks.empty());
}

}  // namespace
}  // namespace mvx::calls

// A hang-up that did not go through is tried again in the background once per pause, each try
// a PUT of the empty membership, and then given up with its log line.
namespace mvx::calls {
namespace {

TEST_F(CallsCommands, AFailedHangUpIsTriedOncePerPauseThenGivenUp) {
  // Atomic because the server's handler raises it while the test thread polls it.
  std::atomic<int> puts{0};
  testutil::TestServer hs([&](const testutil::ReceivedRequest& r) {
    // Counts just the writes of an empty membership; other requests also get the 400 but must not
    // disturb the count.
    if (r.method == "PUT" && r.target.find("/state/" + std::string(kCallMemberType) + "/") != std::string::npos &&
        r.body == "{}")
      ++puts;
    testutil::Reply reply;
    reply.status = 400;
    reply.body = R"({"errcode":"M_UNKNOWN","error":"no"})";
    return reply;
  });
  const std::string origin = hs.url("");
  auto s = settings::defaults();
  // Cuts one trailing slash, if there is one, so that paths appended to the address do not start
  // with two.
  s.homeserver_url = origin.substr(0, origin.size() - (origin.ends_with('/') ? 1 : 0));
  settings::set_current(s);
  Fixture f(uid("me"), s.homeserver_url);
  f.apply({{.id = rid("g"), .joined = {uid("me"), uid("ann")}}});
  session::set_client(h.state, f.client);
  // Three pauses give three retries, which with the first try makes the four writes expected
  // below.
  set_clear_retry_pauses({std::chrono::milliseconds(10), std::chrono::milliseconds(10), std::chrono::milliseconds(10)});

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(call("clear_call_member", {{"roomId", rid("g")}}).value.is_null());
  // Polls for up to 100 times 50 ms, about 5 s, and stops as soon as the fourth write is seen.
  for (int i = 0; i < 100 && puts.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The wait also gives the task time to log that it gave up, which happens after the fourth
  // answer and before the captured output is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a fifth try would come within this
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(puts.load(), 4) << "the first try and one per pause";
  // The number in brackets is the HTTP status the server gave, so a refusal is retried just like a
  // network failure.
  EXPECT_NE(log.find(fmt::format("[call] {}: отбой не прошёл (400) — повторим", rid("g"))), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("[call] {}: отбой так и не прошёл — членство снимется по сроку", rid("g"))),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace mvx::calls
