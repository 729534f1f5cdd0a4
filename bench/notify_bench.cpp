// The cost of the notification decisions made locally, after sync, over synthetic rooms built
// through the RoomStore from one sliding-sync answer (1,000 rooms: direct chats, groups and
// encrypted rooms, each with members, a name and power levels):
//   MessageNotify1000   message_notify_payload for 1,000 incoming messages spread over the
//                       rooms (plain texts, mentions, images, edits), i.e. everything the
//                       message-notify hook does except handing the payload to the window;
//   RoomsNotifModes1000 the mode report of rooms_notif_modes for all 1,000 rooms, over a rule
//                       set with 200 rooms of their own modes and a few exceptions.
// No request is made and nothing is emitted; building the store is not timed.
//
//   notify_bench [--benchmark_filter=MessageNotify]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "notify/message_notify.h"
#include "notify/room_modes.h"
#include "platform/matrix/client.h"
#include "platform/matrix/push_evaluator.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_response.h"
#include "support/temp_dir.h"
#include "sync/people.h"

namespace {

using namespace mvx;
using nlohmann::json;

constexpr int kRooms = 1000;
constexpr uint64_t kNow = 1'700'000'000'000;
const std::string kServer = "bench.example";
std::string uid(int i) { return fmt::format("@user{}:{}", i, kServer); }
std::string rid(int i) { return fmt::format("!room{}:{}", i, kServer); }
const std::string kMe = "@me:" + kServer;

json state(const std::string& type, const std::string& key, json content, const std::string& sender) {
  static int n = 0;
  return {{"type", type}, {"state_key", key}, {"content", std::move(content)}, {"sender", sender},
          {"event_id", fmt::format("$s{}", ++n)}, {"origin_server_ts", 1000}};
}

struct World {
  testutil::TempDir dir;
  std::shared_ptr<matrix::Client> client;
  std::shared_ptr<matrix::sync::RoomStore> rooms;
  std::vector<matrix::TimelineEvent> events;
  std::vector<std::string> event_rooms;
  matrix::PushRuleset rules;
  std::vector<std::string> room_ids;

  World() {
    client = *matrix::Client::build(Context::background(), {.homeserver_url = "http://127.0.0.1:9",
                                                            .store_dir = dir.path() / "store"});
    (void)client->restore_session(Context::background(),
                                  {.user_id = *matrix::UserId::parse(kMe), .device_id = "DEV", .access_token = "t",
                                   .refresh_token = std::nullopt, .oauth = std::nullopt});
    rooms = *matrix::sync::RoomStore::open(Context::background(), client);
    json answer = {{"pos", "1"}, {"rooms", json::object()}};
    json direct = json::object();
    for (int i = 0; i < kRooms; ++i) {
      const bool dm = i % 3 == 0;
      json st = json::array({state("m.room.create", "", {{"room_version", "10"}}, kMe),
                             state("m.room.member", kMe, {{"membership", "join"}, {"displayname", "Я Сам"}}, kMe)});
      const int members = dm ? 1 : 6;
      for (int m = 0; m < members; ++m)
        st.push_back(state("m.room.member", uid(i * 10 + m),
                           {{"membership", "join"}, {"displayname", fmt::format("Участник {}", m)}}, uid(i * 10 + m)));
      if (!dm) st.push_back(state("m.room.name", "", {{"name", fmt::format("Группа {}", i)}}, kMe));
      st.push_back(state("m.room.power_levels", "", {{"users", {{kMe, 100}}}}, kMe));
      if (i % 2 == 0) st.push_back(state("m.room.encryption", "", {{"algorithm", "m.megolm.v1.aes-sha2"}}, kMe));
      answer["rooms"][rid(i)] = {{"initial", true}, {"required_state", st}, {"timeline", json::array()},
                                 {"joined_count", members + 1}, {"invited_count", 0}};
      if (dm) direct[uid(i * 10)] = json::array({rid(i)});
      room_ids.push_back(rid(i));
    }
    answer["extensions"] = {{"account_data", {{"global", json::array({{{"type", "m.direct"}, {"content", direct}}})}}}};
    auto parsed = matrix::sync::parse_sliding_sync_json(answer);
    (void)rooms->apply(Context::background(), std::move(parsed).value(), {.required_state_covers_encryption = true});

    for (int i = 0; i < kRooms; ++i) {
      json content;
      switch (i % 4) {
        case 0: content = {{"msgtype", "m.text"}, {"body", "привет, как дела?\nвторая строка"}}; break;
        case 1: content = {{"msgtype", "m.text"}, {"body", "Я Сам, глянь"}}; break;
        case 2: content = {{"msgtype", "m.image"}, {"body", "photo.jpg"}}; break;
        default:
          content = {{"msgtype", "m.text"}, {"body", "* правка"}, {"m.mentions", {{"user_ids", {kMe}}}},
                     {"m.new_content", {{"msgtype", "m.text"}, {"body", "правка"}}},
                     {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$orig"}}}};
      }
      json ev = {{"type", "m.room.message"}, {"sender", uid(i * 10)}, {"event_id", fmt::format("$e{}", i)},
                 {"origin_server_ts", kNow - 500}, {"content", content}};
      events.push_back({*matrix::Event::from_json(ev), {}, {}});
      event_rooms.push_back(rid(i));
    }

    rules = matrix::PushRuleEvaluator::default_rules(kMe);
    for (int i = 0; i < 200; ++i) {
      matrix::PushRule r{.kind = i % 2 ? matrix::PushRuleKind::Room : matrix::PushRuleKind::Override,
                         .rule_id = rid(i * 5), .actions = json::array()};
      rules.rules.insert(rules.rules.begin(), r);
    }
  }
};

World& world() {
  static World* w = [] {
    sync::PeopleConfig people;
    people.homeserver_origin = "https://" + kServer;
    sync::set_people_config(people);
    return new World();
  }();
  return *w;
}

void MessageNotify1000(benchmark::State& st) {
  auto& w = world();
  std::vector<matrix::sync::Room> rooms;
  for (const auto& id : w.event_rooms) rooms.push_back(*w.rooms->room(id));
  const std::optional<std::string> own = kMe;
  size_t raised = 0;
  std::vector<matrix::sync::Room> fresh;
  for (auto _ : st) {
    // Each delivery comes with a fresh snapshot whose names are not computed yet, as after
    // an applied sync answer; making (and dropping) the copies is not timed.
    st.PauseTiming();
    fresh.clear();
    fresh.reserve(rooms.size());
    for (const auto& r : rooms) fresh.emplace_back(w.rooms, std::make_shared<matrix::sync::RoomInfo>(r.info()));
    st.ResumeTiming();
    raised = 0;
    for (size_t i = 0; i < w.events.size(); ++i) {
      if (auto p = notify::message_notify_payload(fresh[i], w.events[i], own, kNow)) {
        benchmark::DoNotOptimize(p);
        ++raised;
      }
    }
  }
  st.counters["raised"] = static_cast<double>(raised);
}
BENCHMARK(MessageNotify1000)->Unit(benchmark::kMillisecond);

void RoomsNotifModes1000(benchmark::State& st) {
  auto& w = world();
  std::vector<std::string> ex_rooms = {rid(7), rid(8)};
  std::vector<std::string> ex_users = {uid(30)};
  for (auto _ : st) {
    notify::ModeReportInput in{.rules = &w.rules, .rooms = w.rooms.get(), .excepted_rooms = &ex_rooms,
                               .excepted_users = &ex_users};
    auto out = notify::rooms_notif_modes(in, w.room_ids);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(RoomsNotifModes1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
