// ensure_saved_room (read path) for an account with 1,000 joined rooms, client-side. The rooms
// are built locally through the RoomStore from one synthetic sliding-sync answer: 999 groups of
// two or more members without the saved-room marker and one solo room whose creation event
// carries it. An in-process loopback stub stands in for the homeserver (no pointer on the
// server, /joined_rooms lists every room, the marked room's creation event and members, the
// pointer write), so the figures include the local HTTP round trips but no homeserver work.
//   WarmMemo    the memo holds the room and the local store shows the user alone in it: the
//               answer comes without any request (target: under 50 µs).
//   ColdStart   a new client nonce before every call, so the memo is empty: the pointer read,
//               the marker scan over the 1,000 local rooms, /joined_rooms, the two verdict
//               requests of the one candidate and the pointer write (target: under 200 ms).
// Not timed: building the store, the nonce change before each cold call.
//
//   saved_bench [--benchmark_filter=WarmMemo]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "platform/http/test_server.h"
#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_response.h"
#include "saved/resolve.h"
#include "session/client_access.h"
#include "support/temp_dir.h"
#include "sync/client_sync.h"

namespace {

using namespace mvx;
using nlohmann::json;

constexpr int kRooms = 1000;
constexpr int kSaved = 500;
const std::string kServer = "bench.example";
const std::string kMe = "@me:" + kServer;

std::string rid(int n) { return fmt::format("!room{:04}abcdefghijklmnop:{}", n, kServer); }

json state_event(const std::string& type, const std::string& key, json content, int n) {
  return {{"type", type}, {"state_key", key}, {"content", std::move(content)}, {"sender", kMe},
          {"event_id", fmt::format("$s{}_{}_{}", n, type, key)}, {"origin_server_ts", 1700000000000 + n}};
}

json create_content(int r) {
  json c = {{"room_version", "10"}};
  if (r == kSaved) c["raveda.quorvel.saved"] = true;
  return c;
}

json answer() {
  json rooms = json::object();
  for (int r = 0; r < kRooms; ++r) {
    std::vector<std::string> members{kMe};
    if (r != kSaved)
      for (int m = 1; m < 2 + r % 4; ++m) members.push_back(fmt::format("@user{}:{}", r * 5 + m, kServer));
    json st = json::array({state_event("m.room.create", "", create_content(r), r)});
    for (const auto& u : members) st.push_back(state_event("m.room.member", u, {{"membership", "join"}}, r));
    st.push_back(state_event("m.room.name", "", {{"name", fmt::format("Группа {}", r)}}, r));
    rooms[rid(r)] = {{"initial", true}, {"required_state", st}, {"timeline", json::array()},
                     {"joined_count", members.size()}, {"invited_count", 0}, {"bump_stamp", r}};
  }
  return {{"pos", "1"}, {"rooms", rooms}};
}

testutil::Reply reply(int status, json body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump(),
          .mode = testutil::Reply::Mode::Normal};
}

struct World {
  testutil::TempDir dir;
  std::unique_ptr<testutil::TestServer> server;
  std::shared_ptr<matrix::Client> client;
  app::AppState state;

  World() {
    json joined = json::array();
    for (int r = 0; r < kRooms; ++r) joined.push_back(rid(r));
    const std::string saved_path = matrix::pct_encode(rid(kSaved));
    server = std::make_unique<testutil::TestServer>([joined, saved_path](const testutil::ReceivedRequest& req) {
      const std::string& t = req.target;
      if (t.find("/account_data/") != std::string::npos)
        return req.method == "PUT" ? reply(200, json::object())
                                   : reply(404, {{"errcode", "M_NOT_FOUND"}, {"error", "not found"}});
      if (t.find("/joined_rooms") != std::string::npos) return reply(200, {{"joined_rooms", joined}});
      if (t.find(saved_path + "/state/m.room.create") != std::string::npos)
        return reply(200, state_event("m.room.create", "", create_content(kSaved), kSaved));
      if (t.find(saved_path + "/members") != std::string::npos)
        return reply(200, {{"chunk", json::array({state_event("m.room.member", kMe, {{"membership", "join"}}, kSaved)})}});
      return reply(403, {{"errcode", "M_FORBIDDEN"}, {"error", "no"}});
    });
    auto ctx = Context::background().with_timeout(std::chrono::seconds(120));
    client = *matrix::Client::build(ctx, {.homeserver_url = server->url(""), .store_dir = dir.path() / "store"});
    (void)client->restore_session(ctx, {.user_id = *matrix::UserId::parse(kMe), .device_id = "DEV",
                                        .access_token = "token", .refresh_token = std::nullopt, .oauth = std::nullopt});
    auto rooms = *sync::rooms_for(ctx, client);
    (void)rooms->apply(ctx, matrix::sync::parse_sliding_sync_json(answer()).value(), {});
    session::set_client(state, client);
  }
  std::string nonce() {
    auto slot = state.client_slot.lock();
    return std::to_string((*slot)->generation);
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void run_once(World& w, benchmark::State& st, const std::string& nonce) {
  auto room = saved::ensure_saved_room(Context::background(), w.state, false, nonce);
  if (!room.ok() || !*room || **room != rid(kSaved))
    st.SkipWithError(room.ok() ? "wrong room" : room.error().message.c_str());
  benchmark::DoNotOptimize(room);
}

void WarmMemo(benchmark::State& st) {
  auto& w = world();
  const std::string nonce = w.nonce();
  run_once(w, st, nonce);  // fills the memo
  for (auto _ : st) run_once(w, st, nonce);
}
BENCHMARK(WarmMemo)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void ColdStart(benchmark::State& st) {
  auto& w = world();
  for (auto _ : st) {
    st.PauseTiming();
    session::reissue_client_nonce(w.state);
    const std::string nonce = w.nonce();
    st.ResumeTiming();
    run_once(w, st, nonce);
  }
}
BENCHMARK(ColdStart)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
