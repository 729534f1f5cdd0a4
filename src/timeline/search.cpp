/*
 * Sends one full-text search to the homeserver and turns the answer into rows for the UI. The
 * query is trimmed and checked, the answer is parsed, and each usable hit becomes a row whose
 * author is marked hidden or not according to facts from the local room store. The store is
 * optional: if it cannot be had, rows are still built, with default facts. Sorting and cutting to
 * the limit come last, once all hits are collected.
 */
#include "timeline/search.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "app/utf8.h"
#include "session/client_access.h"
#include "sync/channelsign.h"
#include "sync/client_sync.h"
#include "timeline/content_readers.h"
#include "timeline/timeline_common.h"

namespace mvx::timeline {

namespace {

constexpr auto kSearchTimeout = std::chrono::milliseconds(8000);

// What the author decision needs to know about a room. The defaults stand for a room the store
// does not have: no power levels, and not direct.
struct RoomFacts {
  std::optional<matrix::sync::PowerLevels> power_levels;
  bool is_direct = false;
};

// Counts characters rather than bytes, so that the minimum length treats scripts alike: "ж" takes
// two bytes in UTF-8 but counts as one and is too short to search for.
size_t char_count(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return app::utf8::is_char_start(c); }));
}

}  // namespace

uint32_t effective_search_limit(std::optional<uint32_t> limit) {
  if (!limit) return 50;
  if (*limit == 0) return 1;
  return std::min<uint32_t>(*limit, 100);
}

OJson search_request_body(std::string_view query, uint32_t limit) {
  // Members in ascending byte order of their names.
  OJson context = OJson::object();
  // With no neighbouring events and no profiles requested, the answer carries little beyond the
  // hits, which is all search_messages reads.
  context["after_limit"] = 0;
  context["before_limit"] = 0;
  context["include_profile"] = false;
  OJson room_events = OJson::object();
  room_events["event_context"] = std::move(context);
  room_events["filter"] = OJson{{"limit", limit}};
  room_events["order_by"] = "recent";
  room_events["search_term"] = std::string(query);
  OJson body = OJson::object();
  body["search_categories"] = OJson{{"room_events", std::move(room_events)}};
  return body;
}

Result<OJson> search_messages(const Context& ctx, app::AppState& state, std::string_view query_arg,
                              std::optional<uint32_t> limit_arg) {
  const std::string_view query = app::utf8::trim(query_arg);
  // A query that is too short is answered with an empty list before the client is looked up, so it
  // gives no error even when nobody is signed in.
  if (char_count(query) < 2) return OJson::array();
  auto client = MVX_TRY(session::client_from(state));
  if (!client->access_token()) return make_error(std::string(kNoToken));
  const std::string own = own_user_id(*client);
  const uint32_t limit = effective_search_limit(limit_arg);

  matrix::ApiRequest req;
  req.method = "POST";
  req.path = {"_matrix", "client", "v3", "search"};
  req.body = search_request_body(query, limit).dump(-1, ' ', false, OJson::error_handler_t::replace);
  req.timeout = kSearchTimeout;
  auto resp = client->send(ctx, req);
  if (!resp.ok()) {
    const Error& e = resp.error();
    // An HTTP failure is rewritten to show the status and the server's own text; other failures,
    // such as a broken connection, pass through unchanged.
    if (e.is(ErrorKind::Http)) return make_error(fmt::format("HTTP {}: {}", e.http_status, e.body));
    return std::move(resp).error();
  }
  // Parsing without exceptions yields a discarded value on bad input. The second parse through
  // resp->json() is there to obtain that parser's error, and the fixed text covers the case where
  // it accepts the body.
  OJson body = OJson::parse(resp->body, nullptr, false);
  if (body.is_discarded()) {
    auto parsed = resp->json();
    return parsed.ok() ? make_error("search: answer is not JSON") : std::move(parsed).error();
  }

  std::shared_ptr<matrix::sync::RoomStore> rooms;
  if (auto rs = sync::rooms_for(ctx, client); rs.ok()) rooms = *rs;
  std::unordered_map<std::string, RoomFacts> facts;
  std::unordered_set<std::string> taken;
  OJson hits = OJson::array();
  struct Hit {
    int64_t ts;
    OJson row;
  };
  std::vector<Hit> list;
  const OJson* results = obj_member(obj_member(obj_member(&body, "search_categories"), "room_events"), "results");
  if (results && results->is_array()) {
    for (const auto& el : *results) {
      const OJson* ev = obj_member(&el, "result");
      if (!ev) continue;
      const std::string event_id = str_or_empty(ev, "event_id");
      const std::string room_id = str_or_empty(ev, "room_id");
      // The insert stands last on purpose: a hit without a room id is dropped before its event id
      // is recorded, so a later complete copy of the same event can still be listed.
      if (event_id.empty() || room_id.empty() || !taken.insert(event_id).second) continue;
      const std::string sender = str_or_empty(ev, "sender");
      const int64_t ts = ts_or_zero(ev, "origin_server_ts");
      const OJson* content = obj_member(ev, "content");
      std::string text;
      // The first member present wins: an image with the caption "Лето" and the body "img.jpg" is
      // shown as "Лето". With none of the three, the row stays with an empty body.
      if (auto c = str_member(content, "caption")) text = *c;
      else if (auto b = str_member(content, "body")) text = *b;
      else if (auto f = str_member(content, "filename")) text = *f;

      // Facts are kept per room for this search, also when the lookup finds nothing, so fifty hits
      // from one room cost one lookup.
      auto fit = facts.find(room_id);
      if (fit == facts.end()) {
        RoomFacts f;
        if (rooms && matrix::RoomId::parse(room_id).ok())
          if (auto room = rooms->room(room_id)) {
            if (auto pl = room->info().power_levels(); pl.ok()) f.power_levels = *pl;
            f.is_direct = room->is_direct();
          }
        fit = facts.emplace(room_id, std::move(f)).first;
      }
      const RoomFacts& f = fit->second;
      auto personal = sync::channelsign::channel_publication_of(f.power_levels ? &*f.power_levels : nullptr, sender);
      // An answer from channel_publication_of decides by itself, and a true value shows the
      // author. Without an answer the author is shown only in a direct room, so for a room with
      // default facts the author is hidden.
      const bool hidden = personal ? !*personal : !f.is_direct;

      OJson row = OJson::object();
      row["roomId"] = room_id;
      row["eventId"] = event_id;
      row["sender"] = sender;
      row["body"] = text;
      row["ts"] = ts;
      row["mine"] = sender == own;
      row["authorHidden"] = hidden;
      list.push_back({ts, std::move(row)});
    }
  }
  // The stable sort keeps the server's order among equal times. Cutting afterwards keeps the
  // newest: times 5, 9, 9 with a limit of 2 leave both nines.
  std::stable_sort(list.begin(), list.end(), [](const Hit& a, const Hit& b) { return a.ts > b.ts; });
  for (auto& h : list) {
    if (hits.size() >= limit) break;
    hits.push_back(std::move(h.row));
  }
  return hits;
}

}  // namespace mvx::timeline
