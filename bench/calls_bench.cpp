// Calls, client-side, through the real dispatcher of a signed-in client:
//   RoomsWithActiveCall  rooms_with_active_call over 1,000 joined rooms, 50 of which have a
//                        call (three members each, two of them on a second device); the rooms
//                        are built locally through the RoomStore from one synthetic
//                        sliding-sync answer and nothing is requested.
//   CallHistory          call_history over 100 joined rooms, each history page (50 events, five
//                        calls of ringing memberships, call logs and messages) and each profile
//                        answered by an in-process loopback stub, 8 pages in flight; the figure
//                        includes those local HTTP round trips but no homeserver work.
//
//   calls_bench [--benchmark_filter=RoomsWithActiveCall]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calls/commands.h"
#include "platform/http/test_server.h"
#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_response.h"
#include "platform/settings/settings.h"
#include "rooms/rooms_common.h"
#include "session/client_access.h"
#include "support/dispatch_harness.h"
#include "sync/client_sync.h"
#include "sync/people.h"

namespace {

using namespace mvx;
using nlohmann::json;

const std::string kServer = "bench.example";
// Built from kServer, so it has to stay below it: namespace-scope objects in one file are
// initialised in the order they are written.
const std::string kMe = "@me:" + kServer;
std::string uid(int n) { return fmt::format("@user{}:{}", n, kServer); }
std::string rid(int n) { return fmt::format("!room{:04}abcdefghijklmnop:{}", n, kServer); }

// The event id joins only the state key and the timestamp, not the type. Two events of one room
// therefore need a different key or a different ts, or they end up with the same id.
json state(const std::string& type, const std::string& key, json content, const std::string& sender, int64_t ts) {
  return {{"type", type}, {"state_key", key}, {"content", std::move(content)}, {"sender", sender},
          {"event_id", fmt::format("$s{}{}", key, ts)}, {"origin_server_ts", ts}};
}

// The state key holds both user and device, so a second device of the same user adds a state entry
// instead of replacing the first. MatrixRTC counts expires in milliseconds from created_ts, so
// 900000 keeps a membership current for 15 minutes.
json membership(const std::string& user, const std::string& device, const std::string& call, int64_t ts, bool ring) {
  json c = {{"application", "m.call"}, {"scope", "m.room"}, {"call_id", call}, {"device_id", device},
            {"expires", 900000}, {"created_ts", ts}, {"org_quorvel_notify", ring ? "ring" : "silent"},
            {"org_quorvel_started_ts", ts}};
  if (ring) c["org_quorvel_targets"] = json::array({kMe});
  return state("org.matrix.msc3401.call.member", "_" + user + "_" + device, c, user, ts);
}

// Peer numbers step by three so that no two rooms share a peer: room 0 has users 1 and 2, room 1
// has users 4 and 5. Only kMe is in every room.
json answer(int rooms_n, int calls_n, int64_t now) {
  json rooms = json::object();
  for (int r = 0; r < rooms_n; ++r) {
    std::vector<std::string> members{kMe, uid(r * 3 + 1), uid(r * 3 + 2)};
    json st = json::array({state("m.room.create", "", {{"room_version", "10"}}, kMe, now)});
    for (const auto& u : members) st.push_back(state("m.room.member", u, {{"membership", "join"}}, u, now));
    // The first calls_n rooms get four memberships under one call id, from two peers on devices A
    // and B. The earliest one rings kMe, who has no membership in the call.
    if (r < calls_n) {
      const std::string call = fmt::format("call-{}", r);
      st.push_back(membership(members[1], "A", call, now - 5000, true));
      st.push_back(membership(members[1], "B", call, now - 4000, false));
      st.push_back(membership(members[2], "A", call, now - 3000, false));
      st.push_back(membership(members[2], "B", call, now - 2000, false));
    }
    rooms[rid(r)] = {{"initial", true}, {"required_state", st}, {"timeline", json::array()},
                     {"joined_count", members.size()}, {"invited_count", 0}};
  }
  return {{"pos", "1"}, {"rooms", rooms}};
}

// One history page: five calls (a ringing membership, a join, a call log), the rest messages.
std::string history_page_body() {
  json chunk = json::array();
  int64_t ts = 1700000100000;
  // Each block of ten events belongs to one call, and events run from newest to oldest. For call
  // 1, i = 10 is the log, 11 the user's own join and 12 the peer's ring, which is thus the oldest
  // of the three. The remaining seven are messages.
  for (int i = 0; chunk.size() < 50; ++i) {
    const int call = i / 10;
    json ev;
    if (call < 5 && i % 10 == 0) {
      ev = {{"type", "raveda.quorvel.call.log.v1"}, {"sender", uid(1)},
            {"content", {{"call_id", fmt::format("c{}", call)}, {"caller_id", uid(1)}, {"started_ts", ts - 60000},
                         {"ended_ts", ts}, {"answered", call % 2 == 0}}}};
    } else if (call < 5 && i % 10 == 1) {
      // DEV is also the device id of the session restored in World, so this join comes from the
      // client's own device.
      ev = {{"type", "org.matrix.msc3401.call.member"}, {"state_key", "_" + kMe + "_DEV"}, {"sender", kMe},
            {"content", {{"call_id", fmt::format("c{}", call)}, {"application", "m.call"}, {"scope", "m.room"}}}};
    } else if (call < 5 && i % 10 == 2) {
      ev = {{"type", "org.matrix.msc3401.call.member"}, {"state_key", "_" + uid(1) + "_DEV"}, {"sender", uid(1)},
            {"content", {{"call_id", fmt::format("c{}", call)}, {"application", "m.call"}, {"scope", "m.room"},
                         {"org_quorvel_notify", "ring"}}}};
    } else {
      ev = {{"type", "m.room.message"}, {"sender", uid(2)}, {"content", {{"msgtype", "m.text"}, {"body", "text"}}}};
    }
    ev["event_id"] = fmt::format("$h{}", i);
    ev["origin_server_ts"] = ts - i * 1000;
    chunk.push_back(ev);
  }
  // The page carries an end token, and the stub returns this same body whatever token is asked
  // for.
  return json{{"chunk", chunk}, {"start", "s"}, {"end", "e"}}.dump();
}

// Members are destroyed in reverse order, so the harness and client let go of their references
// before the store directory and the server go away.
struct World {
  std::unique_ptr<testutil::TestServer> server;
  testutil::TempDir dir;
  std::shared_ptr<matrix::Client> client;
  std::unique_ptr<testutil::DispatchHarness> h;

  World(int rooms_n, int calls_n) {
    const std::string page = history_page_body();
    // The handler outlives this constructor, so it captures the page by value. Any target without
    // /profile/ gets the history page.
    server = std::make_unique<testutil::TestServer>([page](const testutil::ReceivedRequest& req) {
      const bool profile = req.target.find("/profile/") != std::string::npos;
      return testutil::Reply{.status = 200, .headers = {{"Content-Type", "application/json"}},
                             .body = profile ? std::string(R"({"displayname":"Peer"})") : page,
                             .mode = testutil::Reply::Mode::Normal};
    });
    // The origin matches the server part of the ids, while the client itself is built on the
    // stub's loopback URL.
    sync::PeopleConfig people;
    people.homeserver_origin = "https://" + kServer;
    sync::set_people_config(people);
    auto ctx = Context::background().with_timeout(std::chrono::seconds(120));
    client = *matrix::Client::build(ctx, {.homeserver_url = server->url(""), .store_dir = dir.path() / "store"});
    (void)client->restore_session(ctx, {.user_id = *matrix::UserId::parse(kMe), .device_id = "DEV",
                                        .access_token = "token", .refresh_token = std::nullopt, .oauth = std::nullopt});
    auto rooms = *sync::rooms_for(ctx, client);
    // Timestamps are taken from the clock at set-up, which puts the call memberships two to five
    // seconds in the past.
    auto parsed = matrix::sync::parse_sliding_sync_json(answer(rooms_n, calls_n, static_cast<int64_t>(rooms::now_unix_ms())));
    (void)rooms->apply(ctx, std::move(parsed).value(), {});
    h = std::make_unique<testutil::DispatchHarness>(false);
    calls::register_calls_commands(h->registry);
    session::set_client(h->state, client);
  }
};

void RoomsWithActiveCall(benchmark::State& st) {
  // The library may enter this function several times while it settles the iteration count. The
  // static pointer keeps the set-up to one run, outside the timed loop.
  static World* w = new World(1000, 50);
  size_t active = 0;
  for (auto _ : st) {
    auto a = w->h->call("rooms_with_active_call");
    active = a.value.size();
    benchmark::DoNotOptimize(a);
  }
  st.counters["active"] = static_cast<double>(active);
}
BENCHMARK(RoomsWithActiveCall)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void CallHistory(benchmark::State& st) {
  // No room has a call in its state here, so the calls come from the history pages. One page for
  // each of 100 rooms holds 500 call logs, below the limit of 1000.
  static World* w = new World(100, 0);
  size_t rows = 0;
  for (auto _ : st) {
    auto a = w->h->call("call_history", {{"limit", 1000}});
    rows = a.value.size();
    benchmark::DoNotOptimize(a);
  }
  // The row count of the last iteration, not a sum or an average.
  st.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(CallHistory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
