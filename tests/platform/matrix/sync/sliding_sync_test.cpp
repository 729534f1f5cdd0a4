// SlidingSync and SyncService against a scripted loopback server: request shape, list growth,
// saved positions, M_UNKNOWN_POS, streams, states, stop().
#include "platform/matrix/sync/sliding_sync.h"

#include <atomic>

#include <gtest/gtest.h>

#include "platform/http/test_server.h"
#include "platform/matrix/sync/sync_once.h"
#include "platform/matrix/sync/sync_service.h"
#include "sync_test_support.h"

namespace mvx::matrix::sync {
namespace {

using namespace testing;
using testutil::ReceivedRequest;
using testutil::Reply;
using testutil::TestServer;

// The configuration the application's fallback engine uses.
SlidingSyncConfig raw_engine_config() {
  // No list mode is set, so the default applies; GrowingListAndSavedPosition below sees it grow
  // the range by batch_size per answer.
  SlidingSyncConfig cfg{.connection_id = "morvex-main"};
  // These four flags decide which extension objects appear in the request body. Typing is not
  // switched on, so the exact body comparison in the first test expects no entry for it.
  cfg.extensions = {.to_device = true, .e2ee = true, .account_data = true, .receipts = true};
  cfg.lists.push_back({.name = "all",
                       .batch_size = 50,
                       .timeline_limit = 10,
                       .required_state = {{"m.room.name", ""},
                                          {"m.room.avatar", ""},
                                          {"m.room.canonical_alias", ""},
                                          {"m.room.encryption", ""},
                                          {"m.room.power_levels", ""},
                                          {"m.room.create", ""},
                                          {"org.matrix.msc3401.call.member", "*"},
                                          {"m.room.member", "$LAZY"},
                                          {"m.space.child", "*"},
                                          {"m.space.parent", "*"}}});
  return cfg;
}

// Returns the raw value of one query parameter, still percent-encoded. A missing parameter and an
// empty one both give an empty string. For "/sync?pos=p1&timeout=0" and key "timeout", the first
// pass cuts "pos=p1" and moves start to 7, the second cuts "timeout=0" and returns "0".
std::string query_value(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string rest = target.substr(q + 1);
  size_t start = 0;
  // start may equal the size when the query ends in '&'. substr accepts that position and yields
  // an empty piece, find then returns npos, and the loop breaks.
  while (start <= rest.size()) {
    size_t amp = rest.find('&', start);
    std::string kv = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    // The '=' is part of the prefix, so a key cannot match a longer name that begins with it.
    // Searching backwards from position 0 tests the start of the piece alone.
    if (kv.rfind(key + "=", 0) == 0) return kv.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return {};
}

// Takes an HTTP status because the scripted servers also send Matrix errors this way, such as 400
// with M_UNKNOWN_POS or 401 with M_UNKNOWN_TOKEN.
Reply json_reply(const Json& body, int status = 200) {
  return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// Builds a scripted sliding sync answer whose markers all derive from n: answer 2 has position
// "p2", to-device token "td2" and, in each listed room, one message "$2" with body "m2". A test
// can therefore tell from a later request which answer it follows. count is the size the server
// claims for list "all", independent of how many rooms are passed in.
Json answer(int n, int64_t count, std::vector<std::string> room_ids = {}) {
  // Starting from an object makes an answer without rooms carry {} instead of null.
  Json rooms = Json::object();
  for (const auto& id : room_ids)
    rooms[id] = {{"initial", true},
                 {"timeline", Json::array({{{"type", "m.room.message"}, {"event_id", "$" + std::to_string(n)},
                                            {"sender", "@b:x"}, {"content", {{"body", "m" + std::to_string(n)}}}}})}};
  return {{"pos", "p" + std::to_string(n)},
          {"lists", {{"all", {{"count", count}}}}},
          {"rooms", rooms},
          {"extensions", {{"to_device", {{"next_batch", "td" + std::to_string(n)}, {"events", Json::array()}}}}}};
}

// Nothing has been answered yet, so this pins the very first request: no pos in the query, no
// since under to_device, and a timeout of 0 so the server replies at once.
TEST(SlidingSync, RequestCarriesTheConnectionListAndExtensions) {
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kAlice));
  auto ss = SlidingSync::build(ctx(), rooms, raw_engine_config());
  ASSERT_TRUE(ss.ok()) << ss.error().message;
  Json want = Json::parse(R"({
    "conn_id": "morvex-main",
    "lists": {"all": {"ranges": [[0, 49]], "timeline_limit": 10, "required_state": [
      ["m.room.name", ""], ["m.room.avatar", ""], ["m.room.canonical_alias", ""], ["m.room.encryption", ""],
      ["m.room.power_levels", ""], ["m.room.create", ""], ["org.matrix.msc3401.call.member", "*"],
      ["m.room.member", "$LAZY"], ["m.space.child", "*"], ["m.space.parent", "*"]]}},
    "extensions": {"to_device": {"enabled": true}, "e2ee": {"enabled": true},
                   "account_data": {"enabled": true}, "receipts": {"enabled": true}}})");
  // The whole body is compared, so an extra key fails the test just as a missing one does.
  EXPECT_EQ((*ss)->request_body(), want);
  EXPECT_EQ((*ss)->request_query(), (Query{{"timeout", "0"}}));
}

TEST(SlidingSync, RejectsBadConfigurations) {
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kAlice));
  // Applies one change to a fresh copy of the good configuration and returns true when build()
  // refuses it, so the cases do not affect each other.
  auto bad = [&](std::function<void(SlidingSyncConfig&)> f) {
    auto cfg = raw_engine_config();
    f(cfg);
    return !SlidingSync::build(ctx(), rooms, cfg).ok();
  };
  EXPECT_TRUE(bad([](auto& c) { c.connection_id.clear(); }));
  EXPECT_TRUE(bad([](auto& c) { c.lists[0].batch_size = 0; }));
  EXPECT_TRUE(bad([](auto& c) { c.lists[0].required_state.clear(); }));
  // Adds a second list with the same name, "all". Lists are keyed by name in the request body, so
  // two of them could not both be sent.
  EXPECT_TRUE(bad([](auto& c) { c.lists.push_back(c.lists[0]); }));
  EXPECT_TRUE(bad([](auto& c) { c.lists[0].mode = ListSyncMode::Selective; }));
  // The control case: the unchanged configuration is accepted, which ties each refusal above to
  // its own change.
  EXPECT_FALSE(bad([](auto&) {}));
}

// The list grows by one batch per answer until it covers the server's count; only then do
// requests wait on the server. The position survives a new connection over the same store.
TEST(SlidingSync, GrowingListAndSavedPosition) {
  std::atomic<int> n{0};
  // Each answer claims 120 rooms but delivers one, so the growth checked below follows the claimed
  // count and not the rooms received.
  TestServer server([&](const ReceivedRequest&) { return json_reply(answer(++n, 120, {"!r" + std::to_string(n.load()) + ":x"})); });
  testutil::TempDir dir;
  {
    auto rooms = open_rooms(restored_client(dir.path(), kAlice, server.url("")));
    auto ss = *SlidingSync::build(ctx(), rooms, raw_engine_config());
    // Four polls trace the whole growth in steps of 50: 50 rooms, then 100, then 150 capped to the
    // count of 120. Range ends are inclusive, hence 49, 99 and 119. The fourth poll repeats the
    // full range.
    for (int i = 0; i < 4; ++i) {
      auto r = ss->sync_once(ctx());
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->rooms.size(), 1u);
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    std::vector<Json> ranges;
    std::vector<std::string> timeouts;
    for (const auto& q : reqs) {
      EXPECT_EQ(q.method, "POST");
      EXPECT_NE(q.target.find("/_matrix/client/unstable/org.matrix.simplified_msc3575/sync"), std::string::npos);
      ranges.push_back(Json::parse(q.body)["lists"]["all"]["ranges"]);
      timeouts.push_back(query_value(q.target, "timeout"));
    }
    EXPECT_EQ(ranges, (std::vector<Json>{Json::parse("[[0,49]]"), Json::parse("[[0,99]]"), Json::parse("[[0,119]]"),
                                         Json::parse("[[0,119]]")}));
    // The third request already asks for all 120 rooms but still goes out with 0, because the list
    // counts as loaded only once that range has been answered. The fourth is the first that may
    // wait.
    EXPECT_EQ(timeouts, (std::vector<std::string>{"0", "0", "0", "30000"}));
    // The two positions travel separately: the connection's pos in the query, the to-device token
    // as since in the body. Both must come from answer 1.
    EXPECT_EQ(query_value(reqs[1].target, "pos"), "p1");
    EXPECT_EQ(Json::parse(reqs[1].body)["extensions"]["to_device"]["since"], "td1");
    EXPECT_TRUE(ss->fully_loaded());
    EXPECT_EQ(rooms->room_count(), 4u);
  }
  // The first client and connection are gone by now, so whatever is found here was read back from
  // the store in the same directory.
  auto rooms = open_rooms(restored_client(dir.path(), kAlice, server.url("")));
  EXPECT_EQ(rooms->room_count(), 4u);
  auto again = *SlidingSync::build(ctx(), rooms, raw_engine_config());
  EXPECT_EQ(again->pos(), "p4");
  // The range end is restored along with the position. That is why the next request can wait for
  // 30000 ms straight away instead of growing the list from 50 again.
  EXPECT_EQ(again->list_range_end("all"), 119u);
  EXPECT_EQ(again->request_query(), (Query{{"pos", "p4"}, {"timeout", "30000"}}));
  EXPECT_EQ(again->request_body()["extensions"]["to_device"]["since"], "td4");
}

// An encryption hook that could not keep the to-device share: the answer is not applied and
// neither position moves, so the server sends the same events again.
TEST(SlidingSync, PositionStaysBeforeToDeviceEventsTheHookCouldNotKeep) {
  // Refuses its first share and keeps those after it: failures goes from 1 to 0 on the refused
  // call, and the next call finds it no longer positive.
  struct FlakyHook final : EncryptionSyncHook {
    Status on_encryption_sync(const Context&, EncryptionSyncData data) override {
      if (failures-- > 0) return Error("disk full");
      for (auto& e : data.to_device_events) kept.push_back(e.type());
      return ok_status();
    }
    int failures = 1;
    std::vector<std::string> kept;
  };
  std::atomic<int> n{0};
  TestServer server([&](const ReceivedRequest&) {
    Json a = answer(++n, 1);
    // Replaces the empty event list from answer() with one room key event, so the hook has
    // something it could lose.
    a["extensions"]["to_device"]["events"] =
        Json::array({{{"type", "m.room_key"}, {"sender", "@b:x"}, {"content", {{"n", n.load()}}}}});
    return json_reply(a);
  });
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kAlice, server.url("")));
  auto hook = std::make_shared<FlakyHook>();
  rooms->set_encryption_hook(hook);
  auto ss = *SlidingSync::build(ctx(), rooms, raw_engine_config());
  EXPECT_FALSE(ss->sync_once(ctx()).ok());
  // The refused answer carried "p1", yet no position is set: the hook's failure made sync_once()
  // fail before the position moved.
  EXPECT_FALSE(ss->pos());
  ASSERT_TRUE(ss->sync_once(ctx()).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The retry looks like a first request, with neither pos nor since. Had either been sent, the
  // server would take the events as received and not send them again.
  EXPECT_EQ(query_value(reqs[1].target, "pos"), "");
  EXPECT_FALSE(Json::parse(reqs[1].body)["extensions"]["to_device"].contains("since"));
  EXPECT_EQ(hook->kept, std::vector<std::string>{"m.room_key"});
  // "p2" and not "p1", since the server numbered the refused answer too.
  EXPECT_EQ(ss->pos(), "p2");
}

TEST(SlidingSync, UnknownPositionStartsTheConnectionAfresh) {
  std::atomic<int> n{0};
  TestServer server([&](const ReceivedRequest& req) {
    // Rejects the position exactly once. Request 1 has no pos and leaves n at 1; request 2 sends
    // pos=p1, gets the error and moves n to 2; request 3 comes without pos and is answered as
    // number 3.
    if (!query_value(req.target, "pos").empty() && n == 1) {
      ++n;
      return json_reply({{"errcode", "M_UNKNOWN_POS"}, {"error", "Unknown position"}}, 400);
    }
    return json_reply(answer(++n, 1));
  });
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kAlice, server.url("")));
  auto ss = *SlidingSync::build(ctx(), rooms, raw_engine_config());
  ASSERT_TRUE(ss->sync_once(ctx()).ok());
  // This one call covers two requests: the rejected one and the fresh one after it. The caller
  // sees plain success, not the M_UNKNOWN_POS error.
  auto r = ss->sync_once(ctx());
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(query_value(reqs[1].target, "pos"), "p1");
  EXPECT_EQ(query_value(reqs[2].target, "pos"), "");
  EXPECT_EQ(ss->pos(), "p3");
}

TEST(SlidingSync, StreamYieldsChangedRoomsAndEndsOnErrorOrStop) {
  std::atomic<int> n{0};
  TestServer server([&](const ReceivedRequest&) {
    int i = ++n;
    // Answers 1 and 2 succeed, the second without rooms, and the third request is refused for its
    // token. That gives the stream a changed, an unchanged and a failing step in turn.
    if (i == 3) return json_reply({{"errcode", "M_UNKNOWN_TOKEN"}, {"error", "Invalid access token"}}, 401);
    return json_reply(answer(i, 2, i == 1 ? std::vector<std::string>{"!a:x", "!b:x"} : std::vector<std::string>{}));
  });
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kAlice, server.url("")));
  auto ss = *SlidingSync::build(ctx(), rooms, raw_engine_config());
  auto stream = ss->stream();
  auto first = stream.next(ctx());
  ASSERT_TRUE(first.ok() && first->has_value());
  std::vector<std::string> ids;
  for (const auto& id : (*first)->rooms) ids.push_back(id.str());
  EXPECT_EQ(ids, (std::vector<std::string>{"!a:x", "!b:x"}));
  auto second = stream.next(ctx());
  ASSERT_TRUE(second.ok() && second->has_value());
  // An answer that changes no room is still yielded, with an empty list. Callers must not read an
  // empty list as the end of the stream.
  EXPECT_TRUE((*second)->rooms.empty());
  auto third = stream.next(ctx());
  ASSERT_FALSE(third.ok());
  EXPECT_NE(third.error().message.find("M_UNKNOWN_TOKEN"), std::string::npos);
  // The error is handed out once. After it the stream is over, which shows as success without a
  // value, so a loop over next() ends instead of retrying.
  auto after = stream.next(ctx());
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());

  // stop() cancels a request the server never answers.
  TestServer hang([](const ReceivedRequest&) { Reply r;
    r.mode = Reply::Mode::Hang;
    return r; });
  testutil::TempDir dir2;
  auto rooms2 = open_rooms(restored_client(dir2.path(), kAlice, hang.url("")));
  auto ss2 = *SlidingSync::build(ctx(), rooms2, raw_engine_config());
  auto s2 = ss2->stream();
  // Waits until the server has taken the request before calling stop(), so that a request in
  // flight is cancelled and not one that was never sent.
  std::thread stopper([&] {
    while (hang.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ss2->stop();
  });
  // The deadline keeps the test from hanging if stop() has no effect. Being stopped is an orderly
  // end, so success without a value is expected here, not a cancellation error.
  auto ended = s2.next(Context::background().with_timeout(std::chrono::seconds(20)));
  stopper.join();
  ASSERT_TRUE(ended.ok()) << ended.error().message;
  EXPECT_FALSE(ended->has_value());
}

// Runs the service through its states: Idle, Running across two passing 502s, Error on a revoked
// token, Running again after a second start(), and Idle after stop().
TEST(SyncService, RunsRetriesTransientFailuresAndReportsFatalOnes) {
  std::atomic<int> n{0};
  std::atomic<bool> revoke{false};
  TestServer server([&](const ReceivedRequest&) {
    int i = ++n;
    // Checked before the request number, so once revoke is set every request fails, whatever its
    // count. Clearing the flag lets the later start() succeed.
    if (revoke) return json_reply({{"errcode", "M_UNKNOWN_TOKEN"}, {"error", "Token revoked"}, {"soft_logout", false}}, 401);
    if (i == 2 || i == 3) return json_reply({{"errcode", "M_UNKNOWN"}, {"error", "busy"}}, 502);
    return json_reply(answer(i, 1, {"!a:x"}));
  });
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kAlice, server.url("")));
  // A short poll time-out and retry delay keep the waiting between scripted answers small.
  auto service = SyncService::build(ctx(), rooms,
                                    {.poll_timeout = std::chrono::milliseconds(50), .first_retry_delay = std::chrono::milliseconds(10)});
  ASSERT_TRUE(service.ok()) << service.error().message;
  // Taken once before start() and read throughout the test; get() reports the current state each
  // time, not the one at the time of this call.
  auto state = (*service)->state();
  EXPECT_EQ(state.get().kind, SyncServiceState::Kind::Idle);
  ASSERT_TRUE((*service)->start().ok());
  EXPECT_EQ(state.get().kind, SyncServiceState::Kind::Running);
  ASSERT_TRUE((*service)->start().ok());  // running already: nothing happens

  // Polls the answer counter for up to 2000 steps of 5 ms, about 10 s, and returns false instead
  // of blocking for good when the answers do not come.
  auto wait_answers = [&](uint64_t k) {
    for (int i = 0; i < 2000 && (*service)->answers() < k; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return (*service)->answers() >= k;
  };
  // Requests 2 and 3 fail, so three good answers take at least five requests: 1, 4 and 5.
  ASSERT_TRUE(wait_answers(3));  // two 502s in between were retried
  EXPECT_EQ(state.get().kind, SyncServiceState::Kind::Running);

  revoke = true;
  // Waits for any state other than Running, so that an unexpected one fails the check on kind
  // below instead of running into the deadline.
  auto err = state.wait_for(ctx(), [](const SyncServiceState& s) { return s.kind != SyncServiceState::Kind::Running; });
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(err->kind, SyncServiceState::Kind::Error);
  EXPECT_NE(err->error.find("M_UNKNOWN_TOKEN"), std::string::npos) << err->error;

  // A new start() after the error runs again from the saved position.
  revoke = false;
  // Read while the service is stopped by the error, so the wait below can be met only by an answer
  // of the new run.
  uint64_t before = (*service)->answers();
  ASSERT_TRUE((*service)->start().ok());
  ASSERT_TRUE(wait_answers(before + 1));
  (*service)->stop();
  // Checked without waiting: the state is already Idle when stop() returns.
  EXPECT_EQ(state.get().kind, SyncServiceState::Kind::Idle);
}

TEST(SyncService, StopEndsAWaitingRequest) {
  TestServer hang([](const ReceivedRequest&) { Reply r;
    r.mode = Reply::Mode::Hang;
    return r; });
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kAlice, hang.url("")));
  auto service = *SyncService::build(ctx(), rooms);
  // start() returns without waiting for an answer. The loop below holds stop() back until the
  // server has the request, so a poll in flight is what gets stopped.
  ASSERT_TRUE(service->start().ok());
  while (hang.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  service->stop();  // would hang for the request time-out (60 s) if the request were not cancelled
  EXPECT_EQ(service->current_state().kind, SyncServiceState::Kind::Idle);
}

// A sync answer of 40 MiB (one room whose timeline carries large events): past the HTTP
// client's general in-memory bound, within the sync's own. The sync's bound still holds: the
// same answer under a bound of 8 MiB is refused and the position does not move.
Json large_timeline(size_t events, size_t body_bytes) {
  Json timeline = Json::array();
  // Gives each event its own id and fills its body with one repeated letter. With 5 events of 8u
  // << 20 bytes, the bodies run from 'a' to 'e' and total 41,943,040 bytes before the JSON around
  // them.
  for (size_t i = 0; i < events; ++i)
    timeline.push_back({{"type", "m.room.message"}, {"event_id", "$big" + std::to_string(i)}, {"sender", "@b:x"},
                        {"origin_server_ts", 1000 + i},
                        {"content", {{"msgtype", "m.text"}, {"body", std::string(body_bytes, 'a' + i % 26)}}}});
  return timeline;
}

TEST(SyncAnswerBound, LargeAnswersPassTheGeneralBoundAndTheSyncBoundHolds) {
  constexpr size_t kEvents = 5, kEventBytes = 8u << 20;  // 40 MiB of event bodies
  // These two checks hold the test to its purpose: if either bound changes so that the answer no
  // longer lies between them, the build fails instead of the test passing for nothing.
  static_assert(kEvents * kEventBytes > http::kDefaultMaxBodyBytes);
  static_assert(kEvents * kEventBytes < kSyncMaxAnswerBytes);
  Json sliding = answer(1, 1);
  sliding["rooms"] = {{"!big:x", {{"initial", true}, {"timeline", large_timeline(kEvents, kEventBytes)}}}};
  Json classic = {{"next_batch", "s1"},
                  {"rooms", {{"join", {{"!big:x", {{"timeline", {{"events", large_timeline(kEvents, kEventBytes)}}}}}}}}}};
  // Serialized once up front, since both texts are large and are served to more than one request.
  const std::string sliding_text = sliding.dump(), classic_text = classic.dump();
  TestServer server([&](const ReceivedRequest& req) {
    // One server plays both protocols: the path decides between the classic answer for sync_once()
    // and the sliding one.
    bool v3 = req.target.starts_with("/_matrix/client/v3/sync");
    return Reply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = v3 ? classic_text : sliding_text};
  });
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kAlice, server.url("")));

  auto bounded_cfg = raw_engine_config();
  // 8u << 20 is the size of a single event body, so the first event with its surrounding JSON is
  // already past the bound.
  bounded_cfg.max_answer_bytes = 8u << 20;
  auto bounded = *SlidingSync::build(ctx(), rooms, bounded_cfg);
  auto refused = bounded->sync_once(ctx());
  ASSERT_FALSE(refused.ok());
  auto too_large = http::body_too_large(refused.error());
  ASSERT_TRUE(too_large) << refused.error().message;
  EXPECT_EQ(too_large->limit, 8u << 20);
  // The refused answer leaves neither a position nor a room behind. The next connection uses the
  // same store and connection id, and so also starts from nothing.
  EXPECT_EQ(bounded->pos(), std::nullopt);
  EXPECT_EQ(rooms->room_count(), 0u);

  // Only the bound differs from the refused attempt, so the same 40 MiB answer passing here shows
  // that the bound was the sole obstacle.
  auto ss = *SlidingSync::build(ctx(), rooms, raw_engine_config());
  EXPECT_EQ(ss->config().max_answer_bytes, kSyncMaxAnswerBytes);
  auto r = ss->sync_once(ctx());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(ss->pos(), "p1");
  EXPECT_EQ(r->rooms, (std::vector<RoomId>{*RoomId::parse("!big:x")}));

  auto once = sync_once(ctx(), *rooms->client(), {});
  ASSERT_TRUE(once.ok()) << once.error().message;
  EXPECT_EQ((*once)["rooms"]["join"]["!big:x"]["timeline"]["events"].size(), kEvents);
  // The classic sync takes its bound per call through its options, and reports a breach with the
  // same kind of error as the sliding one.
  auto once_refused = sync_once(ctx(), *rooms->client(), {.max_answer_bytes = 8u << 20});
  ASSERT_FALSE(once_refused.ok());
  EXPECT_TRUE(http::body_too_large(once_refused.error()));
}

// The give-backs seen, and how many requests the server had taken at each.
std::atomic<TestServer*> g_counted_server{nullptr};
std::vector<size_t> g_give_backs;
// Records the number of requests received, not just the call, so an entry of 3 places the
// give-back after the third request and before the fourth. g_counted_server must be set before any
// give-back can happen, as a null pointer would be dereferenced here.
void count_give_back() { g_give_backs.push_back(g_counted_server.load()->requests().size()); }

TEST(SlidingSyncMemory, GivenBackOnceTheLargeAnswersEndAndTheNextRequestWaits) {
  // Removes the callback in its destructor, so it does not stay installed for later tests even
  // when an ASSERT returns early.
  struct Restore {
    ~Restore() { set_memory_give_back(nullptr); }
  } restore;
  set_memory_give_back(count_give_back);
  // Three catch-up answers of more than 1 MiB each (120 rooms in ranges of 50), then small ones.
  std::atomic<int> n{0};
  TestServer server([&](const ReceivedRequest&) {
    const int i = ++n;
    Json a = answer(i, 120);
    // 1100u << 10 is 1,126,400 bytes, just above 1 MiB (1,048,576). Answers 1 to 3 match the
    // ranges ending at 49, 99 and 119; from the fourth on, the answers carry no rooms.
    if (i <= 3) a["rooms"] = {{"!r" + std::to_string(i) + ":x", {{"initial", true}, {"timeline", large_timeline(1, 1100u << 10)}}}};
    return json_reply(a);
  });
  g_counted_server = &server;
  g_give_backs.clear();
  testutil::TempDir dir;
  auto rooms = open_rooms(restored_client(dir.path(), kAlice, server.url("")));
  {
    auto ss = *SlidingSync::build(ctx(), rooms, raw_engine_config());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ss->sync_once(ctx()).ok());
    EXPECT_TRUE(g_give_backs.empty());  // kept between the answers of the catch-up
    // All 120 rooms are covered after the third answer, so the fourth request is the first long
    // poll, and memory kept until then would stay held for as long as it waits.
    EXPECT_TRUE(ss->next_request_waits());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(ss->sync_once(ctx()).ok());
    // One entry for two further polls: the first gives back what the catch-up left, and the small
    // answer to it leaves nothing for the second.
    EXPECT_EQ(g_give_backs, (std::vector<size_t>{3}));  // before the first long poll went out
  }
  EXPECT_EQ(g_give_backs.size(), 1u);  // nothing was left to give back when it went

  // A connection that goes after a large answer gives its memory back as it goes.
  n = 0;
  g_give_backs.clear();
  {
    auto ss = *SlidingSync::build(ctx(), rooms, raw_engine_config());
    ASSERT_TRUE(ss->sync_once(ctx()).ok());
    // The large answer alone does not trigger a give-back. No further request follows, so the end
    // of this scope is what must cause the single entry counted below.
    EXPECT_TRUE(g_give_backs.empty());
  }
  EXPECT_EQ(g_give_backs.size(), 1u);
}

TEST(SyncOnce, SendsTheFilterThroughTheRequestHelper) {
  TestServer server([](const ReceivedRequest&) { return json_reply({{"next_batch", "s1"}, {"rooms", Json::object()}}); });
  testutil::TempDir dir;
  auto client = restored_client(dir.path(), kAlice, server.url(""));
  const std::string filter = R"({"room":{"timeline":{"limit":1}}})";
  auto r = sync_once(ctx(), *client, {.filter = filter});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["next_batch"], "s1");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target.substr(0, reqs[0].target.find('?')), "/_matrix/client/v3/sync");
  EXPECT_EQ(query_value(reqs[0].target, "timeout"), "0");
  EXPECT_EQ(query_value(reqs[0].target, "set_presence"), "offline");
  // query_value() does not decode, so the expected filter has to be percent-encoded too.
  EXPECT_EQ(query_value(reqs[0].target, "filter"), pct_encode(filter));
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer token");
  // Checks the query builder directly for since, which the request above left unset.
  EXPECT_EQ(sync_once_query({.filter = "f", .since = "s"}),
            (Query{{"timeout", "0"}, {"filter", "f"}, {"set_presence", "offline"}, {"since", "s"}}));
}

}  // namespace
}  // namespace mvx::matrix::sync
