// The commands that read the homeserver, against a scripted loopback server: room details
// (fallbacks, owner markers and forged markers), channel state reads, and the forum page's
// time-out.
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "forum_test_support.h"
#include "platform/http/test_server.h"
#include "sync/channel_state.h"
#include "sync/forum_messages.h"
#include "sync/room_details.h"

namespace mvx::sync {
namespace {

using namespace testing;
using testutil::ReceivedRequest;
using testutil::Reply;
using Json = nlohmann::ordered_json;

// Fields of Reply that are not set here keep their defaults, so a test spells out a mode only when
// it wants something other than a normal answer.
Reply reply(int status, std::string body, Reply::Mode mode = Reply::Mode::Normal) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.mode = mode;
  return r;
}

constexpr const char* kRoom = "!r:hs.test";
constexpr const char* kA = "@a:hs.test";
constexpr const char* kB = "@b:hs.test";
constexpr const char* kC = "@c:hs.test";

// Undoes percent-encoding, so tests can write ids in plain form: "%21r%3Ahs.test" becomes
// "!r:hs.test". A '%' with fewer than two characters after it is copied as it stands.
std::string decoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Answers GET .../rooms/<room>/state/<type>/<key> from a table keyed "type/key".
class ScriptedServer {
 public:
  // The handler runs for requests while the test thread may be changing the table, so it holds mu
  // throughout and returns a copy of the stored reply. The query is cut off before decoding, so
  // neither the table nor count() sees it. A path outside the table hangs if it contains
  // "/messages" and otherwise gets a 404, which makes "not scripted" mean "no such state event".
  ScriptedServer()
      : server([this](const ReceivedRequest& r) {
          std::string path = decoded(r.target.substr(0, r.target.find('?')));
          const std::string prefix = std::string("/_matrix/client/v3/rooms/") + kRoom + "/state/";
          std::lock_guard g(mu);
          // Recorded before the lookup, so requests that end in a 404 or hang are counted too.
          seen.push_back(path);
          if (path.rfind(prefix, 0) == 0) {
            auto it = answers.find(path.substr(prefix.size()));
            if (it != answers.end()) return it->second;
          }
          if (path.find("/messages") != std::string::npos) return reply(200, "", Reply::Mode::Hang);
          return reply(404, R"({"errcode":"M_NOT_FOUND","error":"Event not found."})");
        }) {}

  // The key is what follows "/state/" in the decoded path. An event with an empty state key
  // therefore needs the trailing slash, as in "m.room.topic/". A second call with the same key
  // replaces the first reply.
  void answer(const std::string& key, int status, const J& body) {
    std::lock_guard g(mu);
    answers[key] = reply(status, body.dump());
  }
  // Sends the body exactly as given, which allows replies that are not JSON at all.
  void answer_raw(const std::string& key, int status, std::string body) {
    std::lock_guard g(mu);
    answers[key] = reply(status, std::move(body));
  }
  // Counts requests, not distinct paths: the same path fetched twice adds two.
  size_t count(const std::string& needle) {
    std::lock_guard g(mu);
    size_t n = 0;
    for (const auto& p : seen) n += p.find(needle) != std::string::npos;
    return n;
  }

  std::mutex mu;
  std::map<std::string, Reply> answers;
  std::vector<std::string> seen;
  // Declared last so that it is built after the table and the mutex its handler uses, and
  // destroyed before them.
  testutil::TestServer server;
};

// Builds the whole event rather than its content alone, because ownership depends on comparing the
// sender with the holder in the state key.
J owner_marker(const std::string& holder, const std::string& sender) {
  J e = state("raveda.quorvel.room.owner", holder, J{{"since", 1}}, sender);
  e["room_id"] = kRoom;
  return e;
}

// hs must stay declared before store: the store's base URL needs the port of a server that already
// exists.
class ServerReads : public ::testing::Test {
 protected:
  ServerReads() : store(kA, "http://127.0.0.1:" + std::to_string(hs.server.port())) {}
  ScriptedServer hs;
  StoreFixture store;
};

TEST_F(ServerReads, RoomDetailsCountsOnlyOwnMarkersOfHighLevelUsers) {
  // The stored topic is only spaces, which counts as no topic and sends the read to the server.
  // The stored avatar is a real value, so a null result later can only come from the server's
  // answer.
  store.apply({RoomSeed{.id = kRoom,
                        .state = {create(false, kA), member(kA), state("m.room.topic", "", J{{"topic", "   "}}),
                                  state("m.room.avatar", "", J{{"url", "mxc://hs.test/old"}})}}});
  hs.answer("m.room.topic/", 200, J{{"topic", " server topic "}});
  hs.answer("m.room.avatar/", 200, J::object());  // removed on the server
  hs.answer("m.room.power_levels/", 200,
            J{{"users", J{{kA, 100}, {kB, 100}, {kC, 50}}}, {"events", J{{"m.room.name", 50}, {"m.room.topic", 0},
                                                                           {"m.room.avatar", 100}}}});
  hs.answer(std::string("raveda.quorvel.room.owner/") + kA, 200, owner_marker(kA, kA));
  // B's marker was written by someone else: it does not make B an owner.
  hs.answer(std::string("raveda.quorvel.room.owner/") + kB, 200, owner_marker(kB, kA));

  auto r = room_details(ctx(), *store.client, *store.rooms, kRoom);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const Json& d = *r;
  // The surrounding spaces survive: blankness is tested, but the text itself is not trimmed.
  EXPECT_EQ(d["topic"], " server topic ");
  EXPECT_TRUE(d["avatarUrl"].is_null());
  EXPECT_EQ(d["creators"], Json::array({kA}));  // creator and owner, listed once
  EXPECT_EQ(d["myIsCreator"], true);
  EXPECT_EQ(d["myOwnerState"], true);
  EXPECT_EQ(d["myPowerLevel"], 100);
  // The scripted levels are name 50, topic 0 and avatar 100; the expected 0 is the lowest of them.
  EXPECT_EQ(d["plInfo"], 0);
  EXPECT_EQ(d["plName"], 50);
  EXPECT_EQ(d["plAvatar"], 100);
  EXPECT_EQ(d["plPin"], 50);  // state_default
  EXPECT_EQ(hs.count("raveda.quorvel.room.owner/"), 2u);  // C (50) is never asked
  // Json is ordered_json, which iterates in insertion order, so this string pins both the set of
  // keys and their order.
  std::string keys;
  for (const auto& [k, v] : d.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "topic,avatarUrl,creators,myIsCreator,myOwnerState,myPowerLevel,plKick,plInvite,plStateDefault,"
            "plEventsDefault,plRedact,plBan,plPin,plInfo,plName,plTopic,plAvatar,");
}

TEST_F(ServerReads, RoomDetailsFallsBackToTheStore) {
  store.apply({RoomSeed{.id = kRoom,
                        .state = {create(false, kB), member(kA), state("m.room.topic", "", J{{"topic", "stored"}}),
                                  state("m.room.avatar", "", J{{"url", "mxc://hs.test/kept"}}),
                                  state("m.room.power_levels", "", J{{"users", J{{kA, 75}}}, {"kick", 60}})}}});
  // A failed avatar read differs from the empty object in the test above: 502 keeps the stored
  // URL, while a successful empty answer clears it.
  hs.answer("m.room.avatar/", 502, J{{"error", "bad gateway"}});
  hs.answer("m.room.power_levels/", 500, J{{"errcode", "M_UNKNOWN"}, {"error", "boom"}});
  ::testing::internal::CaptureStderr();
  auto r = room_details(ctx(), *store.client, *store.rooms, kRoom);
  // The capture is closed before the first ASSERT, since a failed ASSERT leaves the test at once
  // and would leave stderr redirected.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["topic"], "stored");
  EXPECT_EQ(hs.count("m.room.topic"), 0u);  // the store had a topic
  EXPECT_EQ((*r)["avatarUrl"], "mxc://hs.test/kept");
  // Both 75 and 60 exist only in the stored event, which proves the fallback took the user's level
  // and the action levels from there.
  EXPECT_EQ((*r)["myPowerLevel"], 75);
  EXPECT_EQ((*r)["plKick"], 60);
  EXPECT_EQ((*r)["creators"], Json::array({kB}));
  EXPECT_EQ((*r)["myOwnerState"], false);
  EXPECT_NE(err.find("[room_details] power_levels fetch failed: "), std::string::npos);
  // The only user listed in the stored levels has 75, and no marker is requested for anyone.
  EXPECT_EQ(hs.count("raveda.quorvel.room.owner"), 0u);
}

TEST_F(ServerReads, RoomDetailsDefaultsWhenNeitherServerNorStoreReads) {
  store.apply({RoomSeed{.id = kRoom,
                        .state = {create(false, kB), member(kA),
                                  state("m.room.power_levels", "", J{{"users", "not-a-map"}})}}});
  // Valid JSON with status 200 but an object where a number belongs, so the log must report a
  // parse failure and not a fetch failure. The stored event is malformed too, which leaves only
  // the defaults.
  hs.answer_raw("m.room.power_levels/", 200, R"({"ban": {"x": 1}})");
  ::testing::internal::CaptureStderr();
  auto r = room_details(ctx(), *store.client, *store.rooms, kRoom);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_NE(err.find("[room_details] power_levels parse failed: "), std::string::npos);
  EXPECT_NE(err.find("[room_details] power_levels from store failed: "), std::string::npos);
  EXPECT_TRUE((*r)["topic"].is_null());
  for (const char* k : {"plKick", "plBan", "plRedact", "plStateDefault", "plPin", "plName", "plTopic", "plAvatar"})
    EXPECT_EQ((*r)[k], 50) << k;
  // Inviting and sending events default to 0, unlike the 50 of the levels in the loop above.
  EXPECT_EQ((*r)["plInvite"], 0);
  EXPECT_EQ((*r)["plEventsDefault"], 0);
  EXPECT_EQ((*r)["myPowerLevel"], 0);

  auto unknown = room_details(ctx(), *store.client, *store.rooms, "!nope:hs.test");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "комната не найдена");
}

// Three reads end in three ways within one successful result: 403 gives "error", the unscripted
// signatures give "absent" through the 404, and create gives "ok" with its value.
TEST_F(ServerReads, ChannelStateReportsEachReadOnItsOwn) {
  store.apply({RoomSeed{.id = kRoom, .state = {create(false, kA), member(kA)}}});
  hs.answer("m.room.power_levels/", 403, J{{"errcode", "M_FORBIDDEN"}, {"error", "no"}});
  hs.answer("m.room.create/", 200, J{{"type", "m.room.create"}, {"sender", kA}, {"content", J{{"room_version", "10"}}}});
  ::testing::internal::CaptureStderr();
  auto r = channel_state(ctx(), *store.client, *store.rooms, kRoom);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["userId"], kA);
  // Comparing the full dump also shows that no error text or value travels with the status.
  EXPECT_EQ((*r)["powerLevels"].dump(), R"({"status":"error"})");
  EXPECT_EQ((*r)["signatures"].dump(), R"({"status":"absent"})");
  EXPECT_EQ((*r)["create"]["status"], "ok");
  EXPECT_EQ((*r)["create"]["value"]["sender"], kA);
  // A missing name leaves its key out, whereas a missing avatar is present as null.
  EXPECT_FALSE(r->contains("explicitName"));
  EXPECT_TRUE((*r)["avatarUrl"].is_null());
  EXPECT_NE(err.find("[channel] m.room.power_levels: чтение не удалось: "), std::string::npos);
  // Absence is an ordinary outcome, so it must not be logged as a failed read.
  EXPECT_EQ(err.find("raveda.quorvel.channel.signatures"), std::string::npos);

  // Replaces the 403 under the same key. The caller sees the same "error" status, and only the log
  // tells an unparsable answer from a refused one.
  hs.answer_raw("m.room.power_levels/", 200, "<html>");
  ::testing::internal::CaptureStderr();
  auto again = channel_state(ctx(), *store.client, *store.rooms, kRoom);
  const std::string err2 = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["powerLevels"].dump(), R"({"status":"error"})");
  EXPECT_NE(err2.find("[channel] m.room.power_levels: ответ не разобрался: "), std::string::npos);
}

// The room has to be in the store, otherwise the call ends with the unknown-room error checked
// below and never tests the 300 ms limit.
TEST_F(ServerReads, ForumPageThatDoesNotArriveTimesOut) {
  store.apply({RoomSeed{.id = kRoom, .state = {create(false, kA), member(kA)}}});
  auto r = forum_messages_page(ctx(), *store.client, *store.rooms, kRoom, std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kForumPageTimeout);
  auto unknown = forum_messages_page(ctx(), *store.client, *store.rooms, "!nope:hs.test", std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "комната не найдена");
}

}  // namespace
}  // namespace mvx::sync
