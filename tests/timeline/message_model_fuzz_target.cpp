// Fuzz target: the message model over the events other users write. The input is one byte of
// options, then a JSON array of room events (oldest first, as sync delivers them). The events
// go through every reader of the model:
//   - the paged mapper (newest first, as /messages pages them),
//   - the live timeline's ingest (an update of the room) and the live-item mapper,
//   - the content readers on each content (calls, buttons, threads, reply fallbacks, the
//     call-member state key), the content answer and the mail-card marker,
//   - the previews' readers (candidates, undecryptable sessions, edits of the newest message),
//   - the push evaluator, over the event's tree and over its text as simdjson parsed it,
//   - the room model as sync applies the events, and the call state read from it;
//   - with option 4, also the room's history as the homeserver pages it: the events are the
//     /messages answer of an in-process server (newest first), read by the room list's
//     preview (option 8: in full, with further pages and edits), and each event is read as one
//     raw event (decrypted when it can be, the backup asked at most once per room) and as the
//     event a read receipt points at;
//   - with option 16 instead of all that, each element is the homeserver's link-preview answer
//     (its Open Graph fields), read as the answer and as the card of the link, with no picture,
//     a failed download and a downloaded one.
// Checks (anything else aborts): nothing throws; every row comes from an input event (its id
// and sender are that event's); two runs over the same input give the same rows; the push
// evaluator answers the same over the tree and over the text; the call state is the same
// twice and names a call of its entries; a preview is of the room, shows something whenever
// it names an event, and names only events of the page; a raw event that is not encrypted
// reads back as itself; a receipt's time is the event's own, when it has one; a link card is
// of its link, shows the answer's texts trimmed, a data URL of a picture, says a download
// failed exactly when it did, and is none only when it would show nothing.
//
// Readers of untrusted JSON promise that a malformed or mistyped field counts as missing: a
// thrown type error (a string read from a number, say) is the first thing this finds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/utf8.h"
#include "calls/call_state.h"
#include "platform/matrix/client.h"
#include "platform/matrix/json_view.h"
#include "platform/matrix/media_extra.h"
#include "platform/matrix/push_evaluator.h"
#include "platform/matrix/sync/room_info.h"
#include "platform/matrix/sync/room_store.h"
#include "platform/matrix/sync/room_update.h"
#include "platform/matrix/sync/sync_response.h"
#include "platform/matrix/timeline/live_timeline.h"
#include "platform/http/test_server.h"
#include "support/temp_dir.h"
#include "sync/event_reading.h"
#include "sync/previewpick.h"
#include "sync/previews.h"
#include "timeline/content_readers.h"
#include "timeline/event_content.h"
#include "timeline/live.h"
#include "timeline/raw_mapper.h"
#include "timeline/url_preview.h"

namespace {

namespace mx = mvx::matrix;
namespace tl = mvx::timeline;
using mvx::timeline::OJson;

constexpr const char* kOwn = "@alice1:localhost";
constexpr const char* kBot = "@bot:localhost";
constexpr const char* kRoom = "!fuzz:localhost";
constexpr size_t kMaxEvents = 64;
constexpr uint64_t kNow = 1'800'000'000'000;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "message model fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

mvx::Context ctx() { return mvx::Context::background().with_timeout(std::chrono::seconds(20)); }

// Signs a client of the own user in at `url` (a restored session, no request) and opens its
// room store, which knows the room.
void open_knowing_the_room(const std::string& url, const std::filesystem::path& store_dir,
                           std::shared_ptr<mx::Client>& client, std::shared_ptr<mx::sync::RoomStore>& rooms) {
  auto c = mx::Client::build(ctx(), {.homeserver_url = url, .store_dir = store_dir});
  if (!c.ok()) fail("no client", c.error().message);
  client = *c;
  mx::Session s{.user_id = *mx::UserId::parse(kOwn), .device_id = "DEV", .access_token = "t", .refresh_token = std::nullopt,
                .oauth = std::nullopt};
  if (!client->restore_session(ctx(), s).ok()) fail("no session");
  auto r = mx::sync::RoomStore::open(ctx(), client);
  if (!r.ok()) fail("no room store", r.error().message);
  rooms = *r;
  const mx::Json create = {{"type", "m.room.create"}, {"state_key", ""}, {"sender", kOwn}, {"event_id", "$create"},
                           {"origin_server_ts", 1}, {"content", {{"room_version", "10"}}}};
  const mx::Json answer = {{"pos", "1"},
                           {"rooms", {{kRoom, {{"initial", true}, {"required_state", mx::Json::array({create})},
                                               {"timeline", mx::Json::array()}}}}}};
  auto parsed = mx::sync::parse_sliding_sync_response(answer.dump());
  if (!parsed.ok() || !rooms->apply(ctx(), std::move(*parsed), {}).ok()) fail("the room is not known");
}

// One offline client (a restored session, a closed port) and its room store, knowing the room.
struct World {
  mvx::testutil::TempDir dir;
  std::shared_ptr<mx::Client> client;
  std::shared_ptr<mx::sync::RoomStore> rooms;

  World() { open_knowing_the_room("http://127.0.0.1:9", dir.path() / "store", client, rooms); }
};

World& world() {
  static World* w = new World();  // kept for the process: the store is opened once
  return *w;
}

// The rows as the page receives them.
std::string rows_text(const std::vector<tl::MessageDto>& rows) { return tl::to_json(rows).dump(); }

// Every row is made from one of the events: its id and sender are that event's.
void check_rows_come_from(const std::vector<tl::MessageDto>& rows, const OJson& events, const char* mapper) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& ev : events) {
    if (!ev.is_object()) continue;
    auto id = ev.find("event_id");
    auto sender = ev.find("sender");
    seen.emplace(id != ev.end() && id->is_string() ? id->get<std::string>() : "",
                 sender != ev.end() && sender->is_string() ? sender->get<std::string>() : "");
  }
  for (const auto& row : rows) {
    const auto j = tl::to_json(row);
    if (!j.contains("id") || !j["id"].is_string() || !j.contains("sender") || !j["sender"].is_string())
      fail(mapper, "a row without id or sender: " + j.dump());
    if (!seen.contains({row.id, row.sender})) fail(mapper, "a row of no event: " + j.dump());
  }
}

void paged_mapper(const OJson& events, bool buttons_disabled) {
  std::vector<OJson> newest_first(events.rbegin(), events.rend());
  tl::RawMapInput in{.own_user_id = kOwn, .buttons_disabled = buttons_disabled, .trusted_bots = {kBot}, .name_of = {}};
  auto rows = tl::map_raw_events(newest_first, in);
  check_rows_come_from(rows, events, "paged mapper");
  if (rows_text(tl::map_raw_events(newest_first, in)) != rows_text(rows)) fail("paged mapper", "two runs differ");
  for (const auto& ev : newest_first) (void)tl::is_displayable_raw(ev);
}

std::vector<tl::MessageDto> live_rows(const std::vector<mx::Event>& events, bool buttons_disabled) {
  auto& w = world();
  auto built = mx::timeline::LiveTimelineBuilder(w.rooms, *mx::RoomId::parse(kRoom))
                   .follow_sync(false)
                   .subscription_timeline_limit(0)
                   .event_filter(tl::timeline_event_filter)
                   .build(ctx());
  if (!built.ok()) fail("no live timeline", built.error().message);
  mx::sync::RoomUpdate update(*mx::RoomId::parse(kRoom));
  for (const auto& e : events) update.timeline.push_back(mx::TimelineEvent{e, std::nullopt, std::nullopt});
  (*built)->apply_sync_update(update);
  return tl::map_live_items((*built)->items(), kOwn, buttons_disabled);
}

void live_mapper(const OJson& events, const std::vector<mx::Event>& parsed, bool buttons_disabled) {
  auto rows = live_rows(parsed, buttons_disabled);
  check_rows_come_from(rows, events, "live mapper");
  if (rows_text(live_rows(parsed, buttons_disabled)) != rows_text(rows)) fail("live mapper", "two timelines differ");
}

void content_readers(const OJson& events, bool buttons_disabled) {
  tl::CallScan calls;
  for (const auto& ev : events) calls.add(ev, kOwn);
  calls.finish();
  for (const auto& ev : events) {
    const OJson* content = tl::obj_member(&ev, "content");
    const std::string sender = tl::str_or_empty(&ev, "sender");
    (void)tl::ts_or_zero(&ev, "origin_server_ts");
    (void)tl::uint_member(content, "duration");
    if (content) {
      (void)tl::call_log_row(*content, sender, kOwn, calls.ringers);
      (void)tl::inline_buttons_for(buttons_disabled, sender, content, {kBot, sender});
      if (const OJson* fresh = tl::obj_member(content, "m.new_content"))
        (void)tl::inline_buttons_for(buttons_disabled, sender, fresh, {sender});
    }
    (void)tl::thread_root_from_content(content);
    const std::string body = tl::str_or_empty(content, "body");
    const auto formatted = tl::str_member(content, "formatted_body");
    (void)tl::fmt_html(tl::str_member(content, "format"), formatted);
    (void)tl::strip_reply_fallback(body);
    (void)tl::utf8_prefix(body, 40);
    (void)tl::mail_card_marker(body);
    if (formatted) {
      (void)tl::strip_reply_fallback_html(*formatted);
      (void)tl::event_content_answer(*formatted, true);
      (void)tl::event_content_answer(*formatted, false);
    }
    if (auto key = tl::str_member(&ev, "state_key")) (void)tl::call_member_key_user(*key);
  }
}

void previews(const std::vector<mx::Json>& events) {
  (void)mvx::sync::page_has_candidate(events);
  mvx::sync::previewpick::PendingEdits edits;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {  // newest first, as history is read
    (void)mvx::sync::previewpick::event_ts(*it);
    (void)mvx::sync::previewpick::replace_target(*it);
    edits.note(*it);
    (void)edits.body_for(*it);
    if (it->is_object() && it->contains("content")) (void)mvx::sync::utd_session_id_of(&(*it)["content"]);
  }
  if (auto fallback = edits.fallback_event(); fallback && !fallback->is_object()) fail("previews", "a fallback that is no event");
}

void push_rules(const std::vector<mx::Json>& events) {
  static const mx::PushRuleEvaluator evaluator(mx::PushRuleEvaluator::default_rules(kOwn), kOwn);
  const mx::PushRoomContext room{.room_id = kRoom, .member_count = 2, .own_display_name = "Alice", .sender_power_level = 0,
                                 .notification_power_levels = {{"room", 50}}};
  mx::JsonViewParser parser;
  for (const auto& ev : events) {
    const auto by_tree = evaluator.evaluate(ev, room);
    const std::string text = ev.dump();
    const auto view = parser.parse(text);
    if (!view.present()) fail("push evaluator", "its own dump does not parse: " + text);
    if (!(evaluator.evaluate_view(view, room) == by_tree)) fail("push evaluator", "tree and text differ: " + text);
  }
}

// The events as sync applies them to the room (state events also as required state), then
// the call state of the room.
void room_and_calls(const std::vector<mx::Json>& events) {
  mx::Json state = mx::Json::array();
  for (const auto& ev : events)
    if (ev.is_object() && ev.contains("state_key")) state.push_back(ev);
  const mx::Json answer = {{"pos", "2"},
                           {"rooms", {{kRoom, {{"initial", true}, {"required_state", state}, {"timeline", events}}}}}};
  auto parsed = mx::sync::parse_sliding_sync_response(answer.dump());
  if (!parsed.ok()) return;
  static const auto evaluator = std::make_shared<const mx::PushRuleEvaluator>(mx::PushRuleEvaluator::default_rules(kOwn), kOwn);
  mx::sync::EventResolver pass = [](const mx::RoomId&, mx::Event e) { return mx::TimelineEvent{std::move(e), std::nullopt, std::nullopt}; };
  for (auto& room : parsed->rooms) {
    mx::sync::RoomInfo info;
    mx::sync::RoomUpdate update(room.room_id);
    mx::sync::apply_room(info, std::move(room),
                         {.own_user_id = kOwn, .required_state_covers_encryption = true, .push_rules = evaluator}, pass, update);
    mx::sync::recompute_unread(info, kOwn);
    const auto dto = mvx::calls::room_call_dto(info, kOwn, kNow);
    if (mvx::calls::room_call_dto(info, kOwn, kNow).to_json() != dto.to_json()) fail("call state", "two reads differ");
    (void)mvx::calls::rtc_call_view(info, kNow);
  }
  std::vector<mvx::calls::MemberEntry> entries;
  for (const auto& ev : events)
    if (auto e = mvx::calls::parse_call_member(ev, kNow)) entries.push_back(std::move(*e));
  if (auto pick = mvx::calls::pick_current_call(entries, kOwn); pick && *pick >= entries.size())
    fail("call state", "the current call is none of the entries");
}

// The room's history on a homeserver of this process: every /messages page is the events
// of the input, newest first; the first page says there is more.
struct HistoryWorld {
  std::mutex mu;
  std::string chunk = "[]";
  mvx::testutil::TestServer server{[this](const mvx::testutil::ReceivedRequest& r) { return reply(r); }};
  mvx::testutil::TempDir dir;
  std::shared_ptr<mx::Client> client;
  std::shared_ptr<mx::sync::RoomStore> rooms;

  // Stands for the key backup: enabled, and every download "succeeds" without a key.
  class Backup final : public mvx::sync::RoomKeyBackup {
   public:
    std::atomic<int> downloads{0};
    bool enabled() const override { return true; }
    mvx::Status download_room_keys(const mvx::Context&, const mx::RoomId&) override {
      ++downloads;
      return mvx::ok_status();
    }
  };
  std::shared_ptr<Backup> backup = std::make_shared<Backup>();

  HistoryWorld() {
    open_knowing_the_room(server.url(""), dir.path() / "store", client, rooms);
    mvx::sync::set_room_key_backup(client, backup);
  }

  mvx::testutil::Reply reply(const mvx::testutil::ReceivedRequest& r) {
    if (r.target.find("/messages") == std::string::npos)
      return {.status = 404, .headers = {{"Content-Type", "application/json"}},
              .body = R"({"errcode":"M_NOT_FOUND","error":"not here"})", .mode = mvx::testutil::Reply::Mode::Normal};
    const bool first = r.target.find("from=") == std::string::npos;
    std::lock_guard lock(mu);
    return {.status = 200, .headers = {{"Content-Type", "application/json"}},
            .body = R"({"start":"s0",)" + std::string(first ? R"("end":"s1",)" : "") + R"("chunk":)" + chunk + "}",
            .mode = mvx::testutil::Reply::Mode::Normal};
  }
};

HistoryWorld& history_world() {
  static HistoryWorld* w = new HistoryWorld();  // kept for the process, as the other world
  return *w;
}

void history(const OJson& events, bool full) {
  auto& w = history_world();
  std::set<std::string> ids;
  OJson chunk = OJson::array();
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    chunk.push_back(*it);
    if (it->is_object() && it->contains("event_id") && (*it)["event_id"].is_string()) ids.insert((*it)["event_id"].get<std::string>());
  }
  {
    std::lock_guard lock(w.mu);
    w.chunk = chunk.dump();
  }
  auto preview = mvx::sync::fetch_preview_inner(ctx(), *w.client, *w.rooms, kRoom, full);
  if (preview) {
    if (preview->id != kRoom) fail("history preview", "of another room: " + preview->id);
    if (preview->last_event_id && !ids.contains(*preview->last_event_id))
      fail("history preview", "names an event not on the page: " + *preview->last_event_id);
    if (preview->last_event_id && preview->preview.empty()) fail("history preview", "names an event and shows nothing");
    if (preview->utd_event_id && preview->utd_event_id != preview->last_event_id)
      fail("history preview", "an undecryptable event that is not the one shown");
    auto again = mvx::sync::fetch_preview_inner(ctx(), *w.client, *w.rooms, kRoom, full);
    if (!again || again->to_json() != preview->to_json()) fail("history preview", "two reads of one page differ");
  }

  const auto room = *mx::RoomId::parse(kRoom);
  for (const auto& ev : events) {
    const std::string raw = ev.dump();
    auto read = mvx::sync::decrypted_event_json_opt(ctx(), *w.client, room, raw, true);
    if (!read) fail("raw event", "JSON that reads as none: " + raw);
    const bool encrypted = ev.is_object() && ev.contains("type") && ev["type"] == "m.room.encrypted";
    if (!encrypted && read->dump() != raw) fail("raw event", "a clear event read back changed: " + raw);

    mvx::sync::receipt_ts_clear();
    const auto loaded = [&](const mvx::Context&) -> mvx::Result<mvx::sync::Json> { return ev; };
    const auto now = [] { return int64_t{1'800'000'000'000}; };
    const auto ts = mvx::sync::receipt_event_origin_ts_with(ctx(), "$receipt", loaded, now);
    std::optional<uint64_t> own;
    if (ev.is_object() && ev.contains("origin_server_ts")) {
      const auto& t = ev["origin_server_ts"];
      if (t.is_number_unsigned()) own = t.get<uint64_t>();
      else if (t.is_number_integer() && t.get<int64_t>() >= 0) own = static_cast<uint64_t>(t.get<int64_t>());
    }
    if (ts != own) fail("receipt time", "not the event's own: " + raw);
    if (mvx::sync::receipt_event_origin_ts_with(ctx(), "$receipt", loaded, now) != ts)
      fail("receipt time", "the remembered time differs");
  }
  if (w.backup->downloads > 1) fail("raw event", "the backup was asked more than once for one room");
}

void link_previews(const OJson& answers) {
  constexpr std::string_view kLink = "https://example.org/page";
  for (const auto& a : answers) {
    const mx::Json og = mx::Json::parse(a.dump());
    const auto parsed = mx::parse_url_preview(og);
    if (parsed.ok() != og.is_object()) fail("link preview", "an answer read against its shape: " + og.dump());
    if (parsed.ok() && parsed->title != mx::string_member(og, "og:title")) fail("link preview", "another title read");

    const std::string picture = mx::string_member(og, "og:image").value_or("");
    const std::optional<mvx::Result<std::string>> images[] = {
        std::nullopt, mvx::Result<std::string>(mvx::make_error("download failed")), mvx::Result<std::string>(picture)};
    for (const auto& image : images) {
      const OJson card = tl::link_preview_json(kLink, og, image);
      const bool failed = image && (!image->ok() || image->value().empty() || image->value().size() > tl::kPreviewImageMaxBytes);
      if (card.is_null()) {
        if (image) fail("link preview", "no card for a picture or a failed one");
        for (const char* key : {"og:title", "og:description"})
          if (auto t = mx::string_member(og, key); t && !mvx::app::utf8::trim(*t).empty())
            fail("link preview", std::string("no card for a text: ") + key);
        continue;
      }
      if (!card.is_object() || card.value("url", "") != kLink) fail("link preview", "a card of another link: " + card.dump());
      const std::pair<const char*, const char*> fields[] = {
          {"title", "og:title"}, {"description", "og:description"}, {"siteName", "og:site_name"}};
      for (const auto& [key, field] : fields) {
        const auto& shown = card[key];
        const auto given = mx::string_member(og, field);
        const std::string trimmed = given ? std::string(mvx::app::utf8::trim(*given)) : "";
        if (shown.is_null() ? !trimmed.empty() : (!shown.is_string() || shown.get<std::string>() != trimmed || trimmed.empty()))
          fail("link preview", std::string("the card's ") + key + " is not the answer's, trimmed: " + card.dump());
      }
      if (card["imageFailed"] != failed) fail("link preview", "a failed download said otherwise: " + card.dump());
      const auto& img = card["image"];
      if (!img.is_null() && (!img.is_string() || !img.get<std::string>().starts_with("data:image/")))
        fail("link preview", "a picture that is no data URL");
      if (img.is_null() != (!image || failed)) fail("link preview", "a downloaded picture not shown, or one shown that was not");
    }
  }
}

void run(const OJson& events, uint8_t options) {
  if (options & 16) {
    link_previews(events);
    return;
  }
  const bool buttons_disabled = options & 1;
  std::vector<mx::Json> plain;
  std::vector<mx::Event> parsed;
  for (const auto& ev : events) {
    plain.push_back(mx::Json::parse(ev.dump()));
    if (auto e = mx::Event::from_json(plain.back()); e.ok()) parsed.push_back(std::move(*e));
  }
  paged_mapper(events, buttons_disabled);
  if (options & 2) live_mapper(events, parsed, buttons_disabled);
  content_readers(events, buttons_disabled);
  previews(plain);
  push_rules(plain);
  room_and_calls(plain);
  if (options & 4) history(events, options & 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto events = OJson::parse(data + 1, data + size, nullptr, false);
  if (events.is_discarded() || !events.is_array() || events.size() > kMaxEvents) return 0;
  try {
    run(events, data[0]);
  } catch (const std::exception& e) {
    fail("threw", e.what());
  }
  return 0;
}
