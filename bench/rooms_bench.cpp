// The member list and the contact list, client-side. Two accounts: one whose store holds a
// group of 5,000 joined members, one with 1,000 rooms (direct chats, groups of six, bridged
// groups, spaces; about 3,000 distinct people); every member list already fetched once into
// the store, as after opening the chats. Then
//   RoomMembers5000      room_members of the big group: one power-levels read answered by an
//                        in-process loopback stub (the figure includes that local round trip),
//                        the levels, the rows, the sort and the JSON of 5,000 MemberDto;
//   MemberRows5000       the rows and the sort alone (no request, no JSON);
//   ListContacts1000     list_contacts over the 1,000 rooms (no request is made).
//
//   rooms_bench [--benchmark_filter=ListContacts]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/error_mappers.h"
#include "platform/http/test_server.h"
#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_response.h"
#include "rooms/contacts.h"
#include "rooms/members.h"
#include "session/client_access.h"
#include "support/temp_dir.h"
#include "sync/client_sync.h"
#include "sync/people.h"

namespace {

using namespace mvx;
using nlohmann::json;

constexpr int kBigRoomMembers = 5000;
constexpr int kRooms = 1000;
const std::string kServer = "bench.example";
// Built from kServer, so it has to stay below it: constants in one file are initialised from top
// to bottom.
const std::string kMe = "@me:" + kServer;
const std::string kBigRoom = "!bigroom:" + kServer;

std::string uid(int n) { return fmt::format("@user{}:{}", n, kServer); }
std::string rid(int n) { return fmt::format("!room{:04}abcdefghijklmnop:{}", n, kServer); }

// The state key is part of the event id because member events of one room share both n's room part
// and their type; the id of each still differs by user.
json state_ev(const std::string& type, const std::string& key, json content, int n) {
  return {{"type", type}, {"state_key", key}, {"content", std::move(content)}, {"sender", kMe},
          {"event_id", fmt::format("$s{}_{}_{}", n, type, key)}, {"origin_server_ts", 1700000000000 + n}};
}

// The name comes from n alone, e.g. n = 10 gives names[2], "alex 10". Mixing Cyrillic with Latin
// and upper with lower case gives the row sort more than plain ASCII to order. A person who is in
// several rooms has a different display name in each.
json member(const std::string& user, int n) {
  static const char* names[] = {"Анна", "Борис", "alex", "Zoe", "Олег", "maria", "Ёж", "bob"};
  return state_ev("m.room.member", user,
               {{"membership", "join"}, {"displayname", fmt::format("{} {}", names[n % 8], n)}}, n);
}

// Members of room r: 2 for direct chats, 6 for groups, every 5th bridged, every 50th a space.
std::vector<std::string> members_of(int r) {
  // The user comes first; add_room relies on that when it picks heroes from index 1.
  std::vector<std::string> m{kMe};
  const int n = r % 5 <= 1 ? 2 : 6;
  // The modulo makes people recur across rooms: room 428 gets user numbers 2997, 2998, 2999, 0 and
  // 1, and user1 is also the peer in the direct chat of room 0. In room 4 the first peer is
  // @telegram_4 and the others are user30 to user33.
  for (int i = 1; i < n; ++i)
    m.push_back(r % 5 == 4 && i == 1 ? fmt::format("@telegram_{}:{}", r, kServer) : uid((r * 7 + i) % 3000));
  return m;
}

// One account with its loopback server, client and store. The constructor prepares the canned
// bodies first, then starts the server, applies the sync answer and fetches the member lists, all
// before a benchmark starts its timed loop. The server's handler keeps `this`, so a World has to
// stay at one address, and the bodies are declared above the server so that they outlive it.
struct World {
  testutil::TempDir dir;
  std::map<std::string, std::string> member_bodies;  // by encoded room id
  std::string pl_body;
  std::unique_ptr<testutil::TestServer> server;
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::sync::RoomStore> rooms;
  app::AppState state;

  // The big group, or the 1,000 rooms.
  explicit World(bool big_group) {
    json rooms_json = json::object();
    // Describes a room twice from the same member events: as sync state for the store and as the
    // body of its /members answer, so the later fetch agrees with what was synced.
    auto add_room = [&](const std::string& id, const std::vector<std::string>& users, bool space, int n) {
      json create = {{"room_version", "10"}};
      if (space) create["type"] = "m.space";
      json st = json::array({state_ev("m.room.create", "", create, n)});
      json chunk = json::array();
      // In the rooms account n starts at 1 and a room has at most six members, so n * 10 + i never
      // repeats between rooms.
      for (size_t i = 0; i < users.size(); ++i) chunk.push_back(member(users[i], n * 10 + static_cast<int>(i)));
      for (const auto& ev : chunk) st.push_back(ev);
      json heroes = json::array();
      // Up to five heroes, without the user at index 0.
      for (size_t i = 1; i < users.size() && i < 6; ++i) heroes.push_back({{"user_id", users[i]}});
      rooms_json[id] = {{"initial", true}, {"required_state", st}, {"timeline", json::array()},
                        {"joined_count", users.size()}, {"invited_count", 0}, {"heroes", heroes}};
      // Keyed by the encoded id because the handler cuts the id out of the request target without
      // decoding it; a key in another form would find no body.
      member_bodies[app::pct(id)] = json{{"chunk", chunk}}.dump();
    };
    std::vector<std::string> big{kMe};
    // Starts at 1 since the user already holds the first place, which makes exactly
    // kBigRoomMembers.
    for (int i = 1; i < kBigRoomMembers; ++i) big.push_back(uid(i));
    if (big_group) {
      add_room(kBigRoom, big, false, 0);
    } else {
      // Rooms 3, 53, 103 and so on become spaces, 20 in all; each of them has r % 5 == 3 and so
      // six members without a bridged one.
      for (int r = 0; r < kRooms; ++r) add_room(rid(r), members_of(r), r % 50 == 3, r + 1);
    }
    json users = {{kMe, 100}};
    // Spreads 199 raised levels over the members: user13 gets 50, user26 gets 100, up to user2587
    // with 50. Everyone else but the user falls to users_default, 0.
    for (int i = 1; i < 200; ++i) users[uid(i * 13)] = i % 2 ? 50 : 100;
    pl_body = json{{"users", users}, {"users_default", 0}}.dump();

    server = std::make_unique<testutil::TestServer>([this](const testutil::ReceivedRequest& r) {
      testutil::Reply reply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}",
                            .mode = testutil::Reply::Mode::Normal};
      const std::string prefix = "/_matrix/client/v3/rooms/";
      if (r.target.starts_with(prefix)) {
        // What follows the prefix is "<encoded id>/<rest>". The rest is matched by its beginning,
        // so a query string after /members does no harm. The power levels are the same for
        // whichever room is asked, and other requests keep the "{}" body.
        auto rest = r.target.substr(prefix.size());
        auto slash = rest.find('/');
        auto id = rest.substr(0, slash);
        auto tail = rest.substr(slash);
        if (tail.starts_with("/members")) reply.body = member_bodies[id];
        if (tail.starts_with("/state/m.room.power_levels")) reply.body = pl_body;
      }
      return reply;
    });
    sync::PeopleConfig people;
    people.homeserver_origin = "https://" + kServer;
    people.bot_account_ids = {"@helperbot:" + kServer};
    sync::set_people_config(people);
    auto ctx = Context::background().with_timeout(std::chrono::seconds(300));
    client = *matrix::Client::build(ctx, {.homeserver_url = server->url(""), .store_dir = dir.path() / "store"});
    (void)client->restore_session(ctx, {.user_id = *matrix::UserId::parse(kMe), .device_id = "DEV",
                                        .access_token = "token", .refresh_token = std::nullopt, .oauth = std::nullopt});
    rooms = *sync::rooms_for(ctx, client);
    json answer = {{"pos", "1"}, {"rooms", rooms_json}};
    (void)rooms->apply(ctx, std::move(matrix::sync::parse_sliding_sync_json(answer)).value(), {});
    // Every member list fetched once, as after opening the chats.
    if (big_group) {
      (void)rooms->fetch_members(ctx, kBigRoom);
    } else {
      // Runs after apply, so the rooms are already in the store when their lists arrive.
      for (int r = 0; r < kRooms; ++r) (void)rooms->fetch_members(ctx, rid(r));
    }
    // room_members and list_contacts are handed only the state, so the client has to be placed
    // there before either is called.
    session::set_client(state, client);
  }
};

// Built on the first call and kept until the process ends. The library may call a benchmark
// function several times to settle the iteration count, and both big-group benchmarks use this
// World, so the costly set-up happens once; a filter that leaves them out skips it.
World& big_world() {
  static World* w = new World(true);
  return *w;
}

World& rooms_world() {
  static World* w = new World(false);
  return *w;
}

void RoomMembers5000(benchmark::State& st) {
  auto& w = big_world();
  const auto ctx = Context::background().with_timeout(std::chrono::seconds(300));
  size_t rows = 0;
  for (auto _ : st) {
    auto out = rooms::room_members(ctx, w.state, kBigRoom);
    if (!out.ok()) {
      // SkipWithError does not leave the loop by itself, hence the break.
      st.SkipWithError(out.error().message.c_str());
      break;
    }
    rows = out->size();
    benchmark::DoNotOptimize(out);
  }
  st.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(RoomMembers5000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void MemberRows5000(benchmark::State& st) {
  auto& w = big_world();
  auto members = w.rooms->room(kBigRoom)->info().members_with("join");
  rooms::LevelSource levels;
  // Repeats the rule that fills pl_body, so that the rows carry the same raised levels without a
  // request; change the two together.
  for (int i = 1; i < 200; ++i) levels.users[uid(i * 13)] = i % 2 ? 50 : 100;
  for (auto _ : st) {
    auto rows = rooms::member_rows(members, levels, kMe);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(MemberRows5000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void ListContacts1000(benchmark::State& st) {
  auto& w = rooms_world();
  const auto ctx = Context::background().with_timeout(std::chrono::seconds(300));
  size_t rows = 0;
  // The server has already logged the set-up's member fetches, and possibly earlier runs of this
  // function, so only the difference belongs to this run. The "requests" counter is that total
  // over all iterations, not per call; 0 confirms that the list came from the store.
  const size_t requests_before = w.server->requests().size();
  for (auto _ : st) {
    auto out = rooms::list_contacts(ctx, w.state);
    if (!out.ok()) {
      st.SkipWithError(out.error().message.c_str());
      break;
    }
    rows = out->size();
    benchmark::DoNotOptimize(out);
  }
  st.counters["contacts"] = static_cast<double>(rows);
  st.counters["requests"] = static_cast<double>(w.server->requests().size() - requests_before);
}
BENCHMARK(ListContacts1000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace


BENCHMARK_MAIN();
