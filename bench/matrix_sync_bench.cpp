// Client-side processing of sliding-sync answers: parsing alone (nlohmann, simdjson, the
// layer's parser on both), and the whole path into the room model and the store, for an
// initial answer of 1,000 rooms x 20 events and an incremental answer of 50 rooms x 2 events.
//
//   matrix_sync_bench                                  all of them
//   matrix_sync_bench --benchmark_filter=PeakRss      peak RSS of one initial answer, alone
//
// "per_room" is the time per room of the answer; "peak_rss_mb" the process's peak resident
// set (meaningful only for PeakRss run alone: other runs add their own garbage).
#include <sys/resource.h>

#include <simdjson.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_response.h"
#include "support/temp_dir.h"

namespace {

using namespace mvx;
using namespace mvx::matrix;
using namespace mvx::matrix::sync;

constexpr int kRooms = 1000;
constexpr int kEvents = 20;
constexpr int kIncrementalRooms = 50;

// The answers are written as text directly, so that building them costs the process no
// memory beyond the text itself (the peak RSS is the processing's).
std::string state_event(std::string_view type, std::string_view key, std::string_view content, int n) {
  return fmt::format(R"({{"type":"{}","state_key":"{}","content":{},"sender":"@owner:example.org",)"
                     R"("event_id":"$state{}_{}","origin_server_ts":{},"unsigned":{{"age":1234}}}})",
                     type, key, content, n, type, 1700000000000 + n);
}

std::string message(int room, int i) {
  return fmt::format(R"({{"type":"m.room.message","sender":"@user{}:example.org",)"
                     R"("event_id":"$ev{}_{}_abcdefghijklmnopqrstuvwxyz0123456789","origin_server_ts":{},)"
                     R"("content":{{"msgtype":"m.text","body":"Message {} in room {}: the quick brown fox jumps )"
                     R"(over the lazy dog","m.mentions":{{}}}},"unsigned":{{"age":{},"membership":"join"}}}})",
                     (room + i) % 7, room, i, 1700000000000 + room * 100 + i, i, room, 5000 + i);
}

std::string room_id(int i) { return fmt::format("!room{:04}abcdefghijklmnop:example.org", i); }

std::string make_answer(int rooms, int events, bool initial) {
  std::string out = fmt::format(R"({{"pos":"{}","lists":{{"all":{{"count":{}}}}},"rooms":{{)",
                                initial ? "1/s100" : "2/s200", kRooms);
  for (int r = 0; r < rooms; ++r) {
    const std::string id = room_id(initial ? r : r * 7 % kRooms);
    if (r > 0) out += ',';
    out += fmt::format(R"("{}":{{"bump_stamp":{},"notification_count":{},"highlight_count":0,"joined_count":5,)"
                       R"("invited_count":0,"prev_batch":"t{}-100",)",
                       id, 1000 + r, r % 3, r);
    if (initial) {
      out += R"("initial":true,"required_state":[)";
      out += state_event("m.room.create", "", R"({"room_version":"10","creator":"@owner:example.org"})", r) + ",";
      out += state_event("m.room.name", "", fmt::format(R"({{"name":"Room number {}"}})", r), r) + ",";
      out += state_event("m.room.power_levels", "",
                         R"({"users":{"@owner:example.org":100},"events":{"m.room.name":50}})", r);
      for (int m = 0; m < 4; ++m)
        out += "," + state_event("m.room.member", fmt::format("@user{}:example.org", m),
                                 fmt::format(R"({{"membership":"join","displayname":"User {}"}})", m), r);
      out += "],";
    }
    out += R"("timeline":[)";
    for (int i = 0; i < events; ++i) {
      if (i > 0) out += ',';
      out += message(r, initial ? i : 1000 + i);
    }
    out += "]}";
  }
  out += R"(},"extensions":{"to_device":{"next_batch":"5","events":[]},"receipts":{"rooms":{)";
  for (int r = 0; r < rooms; r += 2) {
    if (r > 0) out += ',';
    out += fmt::format(R"("{}":{{"type":"m.receipt","content":{{"$ev{}_0":{{"m.read":{{"@user1:example.org":{{"ts":1}}}}}}}}}})",
                       room_id(initial ? r : r * 7 % kRooms), r);
  }
  out += "}}}}";
  return out;
}

const std::string& initial_answer() {
  static const std::string s = make_answer(kRooms, kEvents, true);
  return s;
}
const std::string& incremental_answer() {
  static const std::string s = make_answer(kIncrementalRooms, 2, false);
  return s;
}

void per_room(benchmark::State& state, int rooms) {
  state.counters["per_room"] = benchmark::Counter(static_cast<double>(rooms),
                                                  benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(rooms == kRooms ? initial_answer().size() : incremental_answer().size()));
}

void peak_rss(benchmark::State& state) {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_mb"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_ParseOnly_Nlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(initial_answer()));
  per_room(state, kRooms);
}
BENCHMARK(BM_ParseOnly_Nlohmann)->Unit(benchmark::kMillisecond);

void BM_ParseOnly_SimdjsonDom(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto err = parser.parse(initial_answer()).get(doc);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(doc);
  }
  per_room(state, kRooms);
}
BENCHMARK(BM_ParseOnly_SimdjsonDom)->Unit(benchmark::kMillisecond);

// The layer's parser: simdjson walk, events built as nlohmann trees.
void BM_SlidingSyncParse_Simdjson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_sliding_sync_response(initial_answer()));
  per_room(state, kRooms);
}
BENCHMARK(BM_SlidingSyncParse_Simdjson)->Unit(benchmark::kMillisecond);

// The same walk over an nlohmann parse (the fallback path).
void BM_SlidingSyncParse_Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = Json::parse(initial_answer());
    benchmark::DoNotOptimize(parse_sliding_sync_json(tree));
  }
  per_room(state, kRooms);
}
BENCHMARK(BM_SlidingSyncParse_Nlohmann)->Unit(benchmark::kMillisecond);

StoreKey bench_key() {
  StoreKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

struct Fixture {
  testutil::TempDir dir;
  std::shared_ptr<Client> client;
  std::shared_ptr<RoomStore> rooms;
  Fixture() {
    auto ctx = Context::background();
    client = *Client::build(ctx, {.homeserver_url = "http://127.0.0.1:9", .store_dir = dir.path(),
                                  .store_key = bench_key()});
    Session s{.user_id = *UserId::parse("@me:example.org"), .device_id = "D", .access_token = "t",
              .refresh_token = std::nullopt, .oauth = std::nullopt};
    (void)client->restore_session(ctx, s);
    rooms = *RoomStore::open(ctx, client);
  }
};

// Parse + apply + persist (one transaction, sealed values) of the initial answer.
void BM_ProcessInitial(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<Fixture>();
    state.ResumeTiming();
    auto parsed = parse_sliding_sync_response(initial_answer());
    auto r = f->rooms->apply(Context::background(), std::move(parsed).value(), {});
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
  per_room(state, kRooms);
}
BENCHMARK(BM_ProcessInitial)->Unit(benchmark::kMillisecond)->Iterations(5);

// One initial answer in a fresh process: text, parse, apply and persist, nothing else.
void BM_PeakRssInitial(benchmark::State& state) {
  for (auto _ : state) {
    Fixture f;
    auto parsed = parse_sliding_sync_response(initial_answer());
    auto r = f.rooms->apply(Context::background(), std::move(parsed).value(), {});
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
  }
  peak_rss(state);
}
BENCHMARK(BM_PeakRssInitial)->Unit(benchmark::kMillisecond)->Iterations(1);

// An incremental answer on top of 1,000 loaded rooms.
void BM_ProcessIncremental(benchmark::State& state) {
  Fixture f;
  (void)f.rooms->apply(Context::background(), *parse_sliding_sync_response(initial_answer()), {});
  for (auto _ : state) {
    auto parsed = parse_sliding_sync_response(incremental_answer());
    auto r = f.rooms->apply(Context::background(), std::move(parsed).value(), {});
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
  }
  per_room(state, kIncrementalRooms);
}
BENCHMARK(BM_ProcessIncremental)->Unit(benchmark::kMillisecond);

// Opening the store with 1,000 rooms (what a restart costs).
void BM_ReloadRooms(benchmark::State& state) {
  testutil::TempDir dir;
  StoreKey key = bench_key();
  {
    auto client = *Client::build(Context::background(), {.homeserver_url = "http://127.0.0.1:9", .store_dir = dir.path(), .store_key = key});
    auto rooms = *RoomStore::open(Context::background(), client);
    (void)rooms->apply(Context::background(), *parse_sliding_sync_response(initial_answer()), {});
  }
  for (auto _ : state) {
    auto client = *Client::build(Context::background(), {.homeserver_url = "http://127.0.0.1:9", .store_dir = dir.path(), .store_key = key});
    auto rooms = RoomStore::open(Context::background(), client);
    if (!rooms.ok() || (*rooms)->room_count() != kRooms) state.SkipWithError("reload failed");
  }
  per_room(state, kRooms);
}
BENCHMARK(BM_ReloadRooms)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
