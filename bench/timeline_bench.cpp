// The timeline's client-side work:
//   RoomTimelineFirstPage  room_timeline for the newest stretch of a room with 10,000 events,
//                          end to end through the command's function (client slot, room
//                          lookup, paging, mapping, JSON) against an in-process loopback stub
//                          that answers /messages from pre-serialised pages. The stub does no
//                          homeserver work, so the figure is the client's time plus loopback
//                          HTTP; one page of 50 is enough for this room's mix of events.
//   MapRawEvents           map_raw_events over 1,000 parsed history events (texts, HTML bodies,
//                          replies, edits, reactions, images, state); per_event_us is the figure.
//   MapTimelineItems       map_timeline_items over 1,000 live items carrying their received JSON.
//   SanitizeHtml           sanitize_html over 1,000 formatted bodies (~300 bytes, some hostile).
//   LiveSnapshot500        one "timeline-snapshot" of a live timeline holding the newest 500
//                          events of the same room (its items read, converted, mapped, written as
//                          the event's JSON and serialised); the shell's delivery is not timed.
//   LiveApplySyncBatch50   a sync answer of 50 new events (with their reactions and edits)
//                          applied to a live timeline of 500 items: aggregation, the item list
//                          rebuilt and the change batch made. Building the timeline is not timed.
//   LivePaginate1000       back-pagination of 1,000 events (20 pages of 50) into a new live
//                          timeline through the loopback stub: client time plus loopback HTTP.
//
//   timeline_bench [--benchmark_filter=MapRawEvents]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "platform/http/test_server.h"
#include "platform/matrix/client.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/sync_response.h"
#include "platform/matrix/timeline/live_timeline.h"
#include "session/client_access.h"
#include "support/temp_dir.h"
#include "sync/client_sync.h"
#include "timeline/history.h"
#include "timeline/html_sanitizer.h"
#include "timeline/item_mapper.h"
#include "timeline/live.h"
#include "timeline/raw_mapper.h"

namespace {

using namespace mvx;
using nlohmann::json;
using timeline::OJson;

constexpr int kRoomEvents = 10000;
// Namespace-scope strings of one source file are initialised in the order they are defined, so
// kServer has to stay above kMe and kRoom, which are built from it.
const std::string kServer = "bench.example";
const std::string kMe = "@me:" + kServer;
const std::string kRoom = "!bench:" + kServer;

// Folds an event index onto seven senders, so uid(9) is the same user as uid(2). The Room
// constructor gives the room exactly these seven members; kMe is not one of them.
std::string uid(int n) { return fmt::format("@user{}:{}", n % 7, kServer); }

// Every tenth index gives the body with a script, an onclick handler and a remote image.
// SanitizeHtml calls this directly and gets 100 such bodies in 1,000; through event() only index 0
// yields one, because the other multiples of ten become reactions or plain texts there.
std::string html_body(int i) {
  if (i % 10 == 0) return fmt::format("<p onclick=\"x()\">hostile {}</p><script>alert({})</script><img src=\"https://e/{}.png\">", i, i, i);
  return fmt::format("<p>Message <b>{}</b> with a <a href=\"https://example.org/{}\">link</a>, <code>code</code>"
                     " and <em>emphasis</em>.</p><ul><li>one</li><li>two</li></ul><blockquote>quoted text {}</blockquote>",
                     i, i, i);
}

// Event i of a synthetic room, oldest first.
json event(int i) {
  // Depends on i alone, so the same index gives the same event wherever it is built. Timestamps
  // rise by one millisecond per index, which keeps time order equal to index order.
  json e = {{"event_id", fmt::format("$e{}", i)}, {"sender", uid(i)}, {"origin_server_ts", 1700000000000 + i},
            {"room_id", kRoom}};
  // The type repeats every 20 events: one reaction, one edit, one image, one reply, one member
  // event, five HTML texts and ten plain ones. The extra tests on i keep relations from pointing
  // before event 0; an early index that fails its test falls through to a text branch, so event 3
  // is an HTML message and event 1 a plain one.
  const int kind = i % 20;
  if (kind == 0 && i > 0) {
    e["type"] = "m.reaction";
    e["content"] = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", fmt::format("$e{}", i - 1)}, {"key", "👍"}}}};
  } else if (kind == 1 && i > 2) {
    e["type"] = "m.room.message";
    // Matrix accepts an edit only from the sender of the original, so the sender set above is
    // replaced by the target's. Event 21 edits event 19, hence uid(19); the reaction in event 20
    // points at event 19 as well.
    e["sender"] = uid(i - 2);
    e["content"] = {{"msgtype", "m.text"}, {"body", "* edited"}, {"m.new_content", {{"msgtype", "m.text"}, {"body", "edited"}}},
                    {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", fmt::format("$e{}", i - 2)}}}};
  } else if (kind == 2) {
    e["type"] = "m.room.message";
    e["content"] = {{"msgtype", "m.image"}, {"body", "photo.jpg"}, {"url", "mxc://hs/x"},
                    {"info", {{"size", 123456}, {"w", 800}, {"h", 600}, {"blurhash", "LEHV6nWB2yk8"}}}};
  } else if (kind == 3 && i > 5) {
    e["type"] = "m.room.message";
    e["content"] = {{"msgtype", "m.text"}, {"body", fmt::format("> <{}> earlier\n\nreply {}", uid(i - 5), i)},
                    {"m.relates_to", {{"m.in_reply_to", {{"event_id", fmt::format("$e{}", i - 5)}}}}}};
  } else if (kind == 4) {
    e["type"] = "m.room.member";
    // State key and sender are the same user, a member's own join, and the display name matches
    // the one in the room's initial state.
    e["state_key"] = uid(i);
    e["content"] = {{"membership", "join"}, {"displayname", fmt::format("User {}", i % 7)}};
  } else if (kind % 3 == 0) {
    // Reached by kinds 6, 9, 12, 15 and 18, and by events 0 and 3, which are too early for a
    // reaction or a reply.
    e["type"] = "m.room.message";
    e["content"] = {{"msgtype", "m.text"}, {"body", fmt::format("message {}", i)}, {"format", "org.matrix.custom.html"},
                    {"formatted_body", html_body(i)}};
  } else {
    e["type"] = "m.room.message";
    e["content"] = {{"msgtype", "m.text"}, {"body", fmt::format("A plain message number {} of the room", i)}};
  }
  return e;
}

// Shared fixture: a client signed in to a loopback server, with one joined room in its store. The
// room's history is kept as serialised text, so a /messages answer costs the server only string
// joining.
struct Room {
  testutil::TempDir dir;
  std::unique_ptr<testutil::TestServer> server;
  std::shared_ptr<matrix::Client> client;
  app::AppState state;
  std::vector<std::string> events;  // serialised, oldest first

  Room() {
    // The history is complete before the server exists, because the handler reads events without a
    // lock; nothing may change the vector once requests can arrive.
    for (int i = 0; i < kRoomEvents; ++i) events.push_back(event(i).dump());
    server = std::make_unique<testutil::TestServer>([this](const testutil::ReceivedRequest& r) { return answer(r); });
    auto ctx = Context::background().with_timeout(std::chrono::seconds(120));
    client = *matrix::Client::build(ctx, {.homeserver_url = server->url(""), .store_dir = dir.path() / "store"});
    (void)client->restore_session(ctx, {.user_id = *matrix::UserId::parse(kMe), .device_id = "DEV",
                                        .access_token = "token", .refresh_token = std::nullopt, .oauth = std::nullopt});
    auto rooms = *sync::rooms_for(ctx, client);
    json st = json::array({{{"type", "m.room.create"}, {"state_key", ""}, {"content", {{"room_version", "10"}}},
                            {"sender", kMe}, {"event_id", "$create"}, {"origin_server_ts", 1}}});
    // One join for each value uid() can give, so every sender in the history is a known member
    // with a display name.
    for (int u = 0; u < 7; ++u)
      st.push_back({{"type", "m.room.member"}, {"state_key", uid(u)}, {"content", {{"membership", "join"}, {"displayname", fmt::format("User {}", u)}}},
                    {"sender", uid(u)}, {"event_id", fmt::format("$m{}", u)}, {"origin_server_ts", 2}});
    // The timeline is left empty on purpose of the figures: events reach a benchmark through
    // /messages or apply_sync_update, not through this first sync answer.
    json sync = {{"pos", "1"}, {"rooms", {{kRoom, {{"initial", true}, {"required_state", st}, {"timeline", json::array()}, {"joined_count", 7}}}}}};
    (void)rooms->apply(ctx, *matrix::sync::parse_sliding_sync_json(sync), {});
    // Comes last, so the client is put into the application state only once its store holds the
    // room that room_timeline looks up.
    session::set_client(state, client);
  }

  // /messages backwards: "from" is the index of the newest event of the page.
  testutil::Reply answer(const testutil::ReceivedRequest& r) {
    testutil::Reply out{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "", .mode = testutil::Reply::Mode::Normal};
    if (r.target.find("/messages") == std::string::npos) {
      out.status = 404;
      out.body = R"({"errcode":"M_NOT_FOUND","error":"not found"})";
      return out;
    }
    // Without a "from" the page starts at the newest event, index 9999. stoi stops at the first
    // character that is not a digit, so parameters following the number do no harm.
    int from = kRoomEvents - 1;
    if (auto at = r.target.find("from="); at != std::string::npos) from = std::stoi(r.target.substr(at + 5));
    int limit = 50;
    if (auto at = r.target.find("limit="); at != std::string::npos) limit = std::stoi(r.target.substr(at + 6));
    std::string chunk = "[";
    // i ends on the first event not served, which is where the next page begins. From 9999 with
    // limit 50 the page holds 9999 down to 9950 and "end" is 9949, so pages neither overlap nor
    // leave gaps. From 49 the loop ends at -1 and "end" is left out, which tells the client that
    // the history is finished.
    int i = from;
    for (; i >= 0 && i > from - limit; --i) {
      if (chunk.size() > 1) chunk += ',';
      chunk += events[i];
    }
    chunk += ']';
    out.body = fmt::format(R"({{"chunk":{},"start":"{}"{}}})", chunk, from, i >= 0 ? fmt::format(R"(,"end":"{}")", i) : "");
    return out;
  }
};

// Built on first use, so a filter that picks only the mapping benchmarks starts no server. The
// library may call a benchmark function several times to settle the iteration count; the static
// keeps the 10,000 events from being built again. It is never deleted and lives until the process
// ends.
Room& room() {
  static Room* r = new Room();
  return *r;
}

void RoomTimelineFirstPage(benchmark::State& st) {
  auto& r = room();
  const auto ctx = Context::background().with_timeout(std::chrono::seconds(120));
  size_t rows = 0;
  for (auto _ : st) {
    auto page = timeline::room_timeline(ctx, r.state, kRoom, std::nullopt);
    if (!page.ok()) {
      // SkipWithError does not leave a range-based loop by itself, so the break is needed.
      st.SkipWithError(page.error().message.c_str());
      break;
    }
    rows = (*page)["messages"].size();
    benchmark::DoNotOptimize(page);
  }
  st.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(RoomTimelineFirstPage)->Unit(benchmark::kMillisecond)->MinTime(1.0);

std::vector<OJson> raw_events(int n) {
  std::vector<OJson> out;
  // Counts down to match the order of a backwards /messages page. Going through text turns the
  // json value into the separate OJson type.
  for (int i = n - 1; i >= 0; --i) out.push_back(OJson::parse(event(i).dump()));  // newest first
  return out;
}

void per_event(benchmark::State& st, int n) {
  // The rate flag divides the events handled by the elapsed time and the invert flag turns that
  // into time per event. 100 iterations of 1,000 events in 0.5 s are 200,000 events per second, or
  // 0.000005 s each. The stored value is in seconds; the console's metric prefix shows it as 5u.
  // Call this after the loop, when the iteration count is final.
  st.counters["per_event_us"] = benchmark::Counter(static_cast<double>(st.iterations()) * n,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                   benchmark::Counter::kIs1000);
}

void MapRawEvents(benchmark::State& st) {
  const auto events = raw_events(1000);
  timeline::RawMapInput in;
  in.own_user_id = uid(1);
  // Returns the id unchanged, so name lookup adds little more than a string copy to the figure.
  in.name_of = [](const std::string& s) { return s; };
  for (auto _ : st) {
    auto rows = timeline::map_raw_events(events, in);
    benchmark::DoNotOptimize(rows);
  }
  per_event(st, 1000);
}
BENCHMARK(MapRawEvents)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void MapTimelineItems(benchmark::State& st) {
  std::vector<timeline::TimelineItem> items;
  for (int i = 0; i < 1000; ++i) {
    json e = event(i);
    timeline::TimelineItem it;
    it.event_id = e["event_id"];
    it.sender = e["sender"];
    it.ts = e["origin_server_ts"];
    it.original_json = e.dump();
    // Only messages get content fields; reactions and member events keep the item's default
    // content and carry just their JSON. Nothing is aggregated here, so an edit stays an item of
    // its own with the body "* edited".
    if (e["type"] == "m.room.message") {
      it.content = timeline::ItemContent::Message;
      it.msgtype = e["content"].value("msgtype", "m.text");
      it.body = e["content"].value("body", "");
      if (e["content"].contains("formatted_body")) {
        it.format = "org.matrix.custom.html";
        it.formatted_body = e["content"]["formatted_body"];
      }
    }
    items.push_back(std::move(it));
  }
  const timeline::ItemMapInput in{uid(1), false, {}};
  for (auto _ : st) {
    auto rows = timeline::map_timeline_items(items, in);
    benchmark::DoNotOptimize(rows);
  }
  per_event(st, 1000);
}
BENCHMARK(MapTimelineItems)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void SanitizeHtml(benchmark::State& st) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 1000; ++i) bodies.push_back(html_body(i));
  for (auto _ : st) {
    size_t total = 0;
    for (const auto& b : bodies) total += timeline::sanitize_html(b).size();
    benchmark::DoNotOptimize(total);
  }
  per_event(st, 1000);
}
BENCHMARK(SanitizeHtml)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// --- live timeline ---

namespace mt = matrix::timeline;

// Returns a new timeline on each call, over the room store of the shared client. Callers fill it
// themselves, with apply_sync_update or paginate_backwards.
std::shared_ptr<mt::LiveTimeline> live_timeline() {
  auto& r = room();
  auto rooms = *sync::rooms_for(Context::background(), r.client);
  return *mt::LiveTimelineBuilder(rooms, *matrix::RoomId::parse(kRoom))
              .follow_sync(false)
              .subscription_timeline_limit(0)
              .event_filter(timeline::timeline_event_filter)
              .build(Context::background());
}

// A sync update with the events [from, to) of the room.
matrix::sync::RoomUpdate update_of(int from, int to) {
  matrix::sync::RoomUpdate u(*matrix::RoomId::parse(kRoom));
  // Appends oldest first, and the upper bound is excluded: 9500 to 10000 gives events 9500 to
  // 9999.
  for (int i = from; i < to; ++i)
    u.timeline.push_back({*matrix::Event::from_json(event(i)), std::nullopt, std::nullopt});
  return u;
}

void LiveSnapshot500(benchmark::State& st) {
  auto tl = live_timeline();
  tl->apply_sync_update(update_of(kRoomEvents - 500, kRoomEvents));
  size_t rows = 0;
  for (auto _ : st) {
    // The local variable json hides the type alias of the same name for the rest of the loop body.
    auto json = timeline::timeline_snapshot_json(kRoom, timeline::map_live_items(tl->items(), kMe, false));
    rows = json["messages"].size();
    auto text = json.dump();
    benchmark::DoNotOptimize(text);
  }
  st.counters["items"] = static_cast<double>(tl->item_count());
  st.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(LiveSnapshot500)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void LiveApplySyncBatch50(benchmark::State& st) {
  const auto base = update_of(kRoomEvents - 550, kRoomEvents - 50);
  // Follows base without a gap: base holds 9450 to 9949, batch 9950 to 9999. The batch has
  // reactions at 9960 and 9980 and edits at 9961 and 9981; their targets, 9959 and 9979, arrive in
  // the same batch.
  const auto batch = update_of(kRoomEvents - 50, kRoomEvents);
  size_t items = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto tl = live_timeline();
    tl->apply_sync_update(base);
    // Subscribing after the base is applied leaves the 500 initial events out of what the receiver
    // is there for. It must stay in scope during the timed call, so that the timeline has a
    // subscriber while the batch is applied.
    auto rx = tl->subscribe();
    st.ResumeTiming();
    tl->apply_sync_update(batch);
    st.PauseTiming();
    items = tl->item_count();
    // Dropped while the timer is paused, so teardown is not counted, and only after item_count has
    // been read. The timer has to be running again when the loop body ends.
    tl.reset();
    st.ResumeTiming();
  }
  st.counters["items"] = static_cast<double>(items);
}
// A fixed count bounds the run: automatic sizing looks at timed work only, while each iteration
// also repeats the much larger untimed setup.
BENCHMARK(LiveApplySyncBatch50)->Unit(benchmark::kMicrosecond)->Iterations(300);

void LivePaginate1000(benchmark::State& st) {
  const auto ctx = Context::background().with_timeout(std::chrono::seconds(120));
  size_t items = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto tl = live_timeline();
    st.ResumeTiming();
    // With 50 events a page the stub serves 9999 to 9950 first and 9049 to 9000 last, so the start
    // of the history is never reached.
    for (int page = 0; page < 20; ++page) {
      auto r = tl->paginate_backwards(ctx, 50);
      if (!r.ok()) {
        st.SkipWithError(r.error().message.c_str());
        // Leaves the function at once, so a failed run reports no item count.
        return;
      }
    }
    st.PauseTiming();
    items = tl->item_count();
    tl.reset();
    st.ResumeTiming();
  }
  st.counters["items"] = static_cast<double>(items);
}
BENCHMARK(LivePaginate1000)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
