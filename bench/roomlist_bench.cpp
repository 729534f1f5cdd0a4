// The room list of an account with 1,000 rooms, client-side, after sync: the rooms are built
// locally through the RoomStore from one synthetic sliding-sync answer (direct chats, groups,
// channels, pinned, archived and foldered rooms, bridged rooms), then
//   ListRooms        list_rooms over the whole store (no request is made), with nothing
//                    changed since the previous call: the rows' JSON text;
//   ListRoomsJsonText  what the page pays for the same: the `list_rooms` command of a signed-in
//                    application run by the dispatcher's answering step, up to the JSON text
//                    that the shell hands to the page's channel (as the window shell makes it
//                    from the answer); the task hand-off of the async pool and the copy into
//                    the channel's message are not timed;
//   ListRoomsJsonTextAfterOneMessage  the same after one room had a new message;
//   RoomPreviews     room_previews for all 1,000 rooms, each answered by an in-process loopback
//                    stub with a canned first page of 6 events (so the figure includes the local
//                    HTTP round trips, 8 in flight, but no homeserver work).
//
//   roomlist_bench [--benchmark_filter=ListRooms]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "platform/http/test_server.h"
#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_response.h"
#include "platform/shell/headless_shell.h"
#include "session/client_access.h"
#include "support/temp_dir.h"
#include "sync/client_sync.h"
#include "sync/commands.h"
#include "sync/people.h"
#include "sync/previews.h"
#include "sync/roomlist.h"

namespace {

using namespace mvx;
using nlohmann::json;

constexpr int kRooms = 1000;
const std::string kServer = "bench.example";

std::string uid(int n) { return fmt::format("@user{}:{}", n, kServer); }
std::string rid(int n) { return fmt::format("!room{:04}abcdefghijklmnop:{}", n, kServer); }
const std::string kMe = "@me:" + kServer;

json state(const std::string& type, const std::string& key, json content, int n) {
  return {{"type", type}, {"state_key", key}, {"content", std::move(content)}, {"sender", kMe},
          {"event_id", fmt::format("$s{}_{}", n, type)}, {"origin_server_ts", 1700000000000 + n}};
}

json message(int room, int i, const std::string& sender) {
  return {{"type", "m.room.message"}, {"sender", sender}, {"event_id", fmt::format("$ev{}_{}", room, i)},
          {"origin_server_ts", 1700000000000 + room * 100 + i},
          {"content", {{"msgtype", "m.text"}, {"body", fmt::format("Message {} in room {}", i, room)}}}};
}

json answer() {
  json rooms = json::object();
  json room_ad = json::object();
  json direct = json::object();
  for (int r = 0; r < kRooms; ++r) {
    const int kind = r % 5;  // 0,1: direct chats; 2: groups; 3: channels; 4: bridged groups
    std::vector<std::string> members{kMe};
    const int n = kind <= 1 ? 2 : 6;
    for (int m = 1; m < n; ++m) members.push_back(kind == 4 && m == 1 ? fmt::format("@telegram_{}:{}", r, kServer) : uid(r * 7 + m));
    json st = json::array({state("m.room.create", "", {{"room_version", "10"}}, r)});
    for (const auto& u : members) st.push_back(state("m.room.member", u, {{"membership", "join"}, {"displayname", u.substr(1, 8)}}, r));
    if (kind >= 2) st.push_back(state("m.room.name", "", {{"name", fmt::format("Группа {}", r)}}, r));
    if (kind == 3)
      st.push_back(state("m.room.power_levels", "", {{"users_default", 0}, {"events_default", 50}, {"users", {{kMe, 100}}}}, r));
    if (r % 3 == 0) st.push_back(state("m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}}, r));
    json timeline = json::array();
    for (int i = 0; i < 3; ++i) timeline.push_back(message(r, i, members[i % members.size()]));
    json room = {{"initial", true}, {"required_state", st}, {"timeline", timeline}, {"joined_count", members.size()},
                 {"invited_count", 0}, {"notification_count", r % 4}, {"highlight_count", r % 9 == 0 ? 1 : 0},
                 {"bump_stamp", 1000 + (r * 37) % kRooms}};
    if (kind <= 1) {
      room["heroes"] = json::array({{{"user_id", members[1]}, {"displayname", "Peer"}}});
      direct[members[1]] = json::array({rid(r)});
    }
    rooms[rid(r)] = room;
    json tags = json::object();
    if (r % 17 == 0) tags["m.favourite"] = {{"order", r / 1000.0}};
    if (r % 23 == 0) tags["m.lowpriority"] = json::object();
    if (r % 11 == 0) tags["u.work"] = json::object();
    if (!tags.empty()) room_ad[rid(r)] = json::array({{{"type", "m.tag"}, {"content", {{"tags", tags}}}}});
  }
  return {{"pos", "1"},
          {"rooms", rooms},
          {"extensions", {{"account_data", {{"global", json::array({{{"type", "m.direct"}, {"content", direct}}})},
                                            {"rooms", room_ad}}}}}};
}

std::string history_page_body() {
  json chunk = json::array();
  for (int i = 0; i < 6; ++i) {
    json ev = message(1, 6 - i, uid(i + 1));
    chunk.push_back(ev);
  }
  return json{{"chunk", chunk}, {"start", "s"}, {"end", "e"}}.dump();
}

struct World {
  testutil::TempDir dir;
  std::unique_ptr<testutil::TestServer> server;
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::sync::RoomStore> rooms;
  std::vector<std::string> ids;
  // The signed-in application that the command runs in.
  shell::HeadlessShell shell{dir.path() / "data-root"};
  app::AppState state;
  app::CommandRegistry registry;
  app::AppHandle handle{shell, state, registry};

  World() {
    const std::string body = history_page_body();
    server = std::make_unique<testutil::TestServer>([body](const testutil::ReceivedRequest&) {
      return testutil::Reply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body,
                             .mode = testutil::Reply::Mode::Normal};
    });
    sync::PeopleConfig people;
    people.homeserver_origin = "https://" + kServer;
    people.bridge_bot_ids = {"@telegrambot:" + kServer, "@whatsappbot:" + kServer};
    sync::set_people_config(people);
    auto ctx = Context::background().with_timeout(std::chrono::seconds(120));
    client = *matrix::Client::build(ctx, {.homeserver_url = server->url(""), .store_dir = dir.path() / "store"});
    (void)client->restore_session(ctx, {.user_id = *matrix::UserId::parse(kMe), .device_id = "DEV",
                                        .access_token = "token", .refresh_token = std::nullopt, .oauth = std::nullopt});
    rooms = *sync::rooms_for(ctx, client);  // the store the commands read
    auto parsed = matrix::sync::parse_sliding_sync_json(answer());
    (void)rooms->apply(ctx, std::move(parsed).value(), {});
    for (int r = 0; r < kRooms; ++r) ids.push_back(rid(r));
    sync::register_roomlist_commands(registry);
    session::set_client(state, client);
  }

  // One call of `list_rooms` from the main window, answered on this thread; the answer's text
  // as the page's channel gets it.
  std::string list_rooms_answer(const Context& ctx) {
    static const app::CommandInfo* info = app::find_command("list_rooms");
    std::string text;
    shell::Call call;
    call.command = "list_rooms";
    call.window_label = "main";
    call.origin = shell.app_origin();
    call.reply = std::make_shared<shell::Reply>([&text](bool ok, shell::ReplyBody body) {
      if (ok) text = std::move(body).to_text();
    });
    app::answer_call(handle, *info, call, ctx);
    return text;
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void ListRooms(benchmark::State& st) {
  auto& w = world();
  const auto ctx = Context::background();
  size_t bytes = 0;
  for (auto _ : st) {
    auto out = sync::list_rooms(ctx, *w.rooms, 1);
    bytes = out.text.size();
    benchmark::DoNotOptimize(out);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
  st.counters["per_room_us"] = benchmark::Counter(static_cast<double>(st.iterations()) * kRooms,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                  benchmark::Counter::kIs1000);
}
BENCHMARK(ListRooms)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void ListRoomsJsonText(benchmark::State& st) {
  auto& w = world();
  const auto ctx = Context::background();
  size_t bytes = 0;
  for (auto _ : st) {
    auto text = w.list_rooms_answer(ctx);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ListRoomsJsonText)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// As a "synced" notice asks for it: one room had a new message since the previous call (it
// moves to the top and its row is made again; every other row is kept). The answer's apply
// is not timed.
void ListRoomsJsonTextAfterOneMessage(benchmark::State& st) {
  auto& w = world();
  const auto ctx = Context::background();
  int n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const int r = (n * 7) % kRooms;
    json room = {{"timeline", json::array({message(r, 100 + n, uid(r * 7 + 1))})}, {"bump_stamp", 5000 + n}};
    auto parsed = matrix::sync::parse_sliding_sync_json(json{{"pos", fmt::format("u{}", n)}, {"rooms", {{rid(r), room}}}});
    (void)w.rooms->apply(ctx, std::move(parsed).value(), {});
    ++n;
    st.ResumeTiming();
    auto text = w.list_rooms_answer(ctx);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(ListRoomsJsonTextAfterOneMessage)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void RoomPreviews(benchmark::State& st) {
  auto& w = world();
  const auto ctx = Context::background().with_timeout(std::chrono::seconds(120));
  size_t answered = 0;
  for (auto _ : st) {
    auto out = sync::room_previews(ctx, *w.client, *w.rooms, w.ids);
    answered = out.size();
    benchmark::DoNotOptimize(out);
  }
  st.counters["previews"] = static_cast<double>(answered);
}
BENCHMARK(RoomPreviews)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
