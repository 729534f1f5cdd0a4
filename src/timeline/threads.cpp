/*
 * Lists the threads of a room and collects the replies below one root event. The root list is a
 * single request whose summaries come from the server. The replies are gathered breadth first:
 * each level asks for the relations of the events found on the level before, turns the usable ones
 * into rows through thread_relation_row, and makes those rows the next level's parents. Sender
 * names are filled in at the end, so a row must not be written out before that pass.
 */
#include "timeline/threads.h"

#include <iostream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/http/error_text.h"
#include "session/client_access.h"
#include "sync/channelsign.h"
#include "sync/event_reading.h"
#include "timeline/content_readers.h"
#include "timeline/timeline_common.h"

namespace mvx::timeline {

namespace {

constexpr int kThreadPageLimit = 50;
// The budget covers one whole thread_relations call, over all parents, pages and levels, and not
// each level separately.
constexpr int kMaxRelationRequests = 24;
constexpr int kMaxLevels = 5;

// Gives "404 Not Found" when a phrase is known and the bare number otherwise, which avoids a
// trailing space.
std::string status_text(long status) {
  auto phrase = http::detail::reason_phrase(status);
  return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

struct Answer {
  std::optional<matrix::Json> body;  // none: a status outside 2xx (then `status`)
  long status = 0;
};

// GET on the homeserver with the session's token. A transport failure or a body that is not
// JSON is an error; a status outside 2xx is answered in `status`.
Result<Answer> get_json(const Context& ctx, matrix::Client& client, std::vector<std::string> path, matrix::Query query) {
  matrix::ApiRequest req;
  req.method = "GET";
  req.path = std::move(path);
  req.query = std::move(query);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
  auto resp = client.send(ctx, req);
  if (!resp.ok()) {
    // An HTTP status becomes a value so that each caller can choose: room_thread_roots turns it
    // into an error, while thread_relations logs it and moves on to the next parent.
    if (resp.error().is(ErrorKind::Http)) return Answer{std::nullopt, resp.error().http_status};
    return std::move(resp).error();
  }
  auto json = MVX_TRY(resp->json());
  return Answer{std::move(json), resp->status};
}

}  // namespace

OJson to_json(const ThreadRelationDto& r) {
  OJson j = OJson::object();
  j["eventId"] = r.event_id;
  j["sender"] = r.sender;
  j["senderName"] = r.sender_name;
  j["body"] = r.body;
  j["ts"] = r.ts;
  j["mine"] = r.mine;
  if (r.in_reply_to) j["inReplyTo"] = *r.in_reply_to;
  if (r.thread_root) j["threadRoot"] = *r.thread_root;
  if (r.signed_publication) j["signed"] = true;
  return j;
}

// Reads one event as a reply, or gives nothing when it has no parent or is of a type the list does
// not show. sender_name stays empty here, because finding it needs the room.
std::optional<ThreadRelationDto> thread_relation_row(const OJson& ev, std::string_view own_user_id) {
  auto id = str_member(&ev, "event_id");
  const OJson* content = obj_member(&ev, "content");
  const OJson* rel = obj_member(content, "m.relates_to");
  if (!id || id->empty() || !content || !content->is_object() || !rel) return std::nullopt;
  // An explicit reply target comes before the thread root. An event in thread $root that replies
  // to $a gets the parent $a; with no reply target its parent is $root.
  std::optional<std::string> parent = str_member(obj_member(rel, "m.in_reply_to"), "event_id");
  if (!parent) {
    auto rel_type = str_member(rel, "rel_type");
    auto target = str_member(rel, "event_id");
    if ((rel_type == "m.thread" || rel_type == "io.element.thread") && target && !target->empty()) parent = target;
  }
  if (!parent) return std::nullopt;
  // An edit may carry a reply target too and so get past the parent test. Dropping it here keeps
  // the edit from appearing as a separate reply.
  if (str_member(rel, "rel_type") == "m.replace") return std::nullopt;
  const std::string type = str_or_empty(&ev, "type");
  ThreadRelationDto row;
  if (type == "m.room.message") {
    // The quoted fallback is stripped before the media prefix is added, since it stands at the
    // start of the body and the prefix would push it away from there.
    std::string text = strip_reply_fallback(str_or_empty(content, "body"));
    const std::string msgtype = str_or_empty(content, "msgtype");
    if (msgtype == "m.file") text = "📎 " + text;
    else if (msgtype == "m.image") text = "📷 " + text;
    else if (msgtype == "m.video") text = "🎥 " + text;
    else if (msgtype == "m.audio") text = "🎤 " + text;
    row.body = std::move(text);
    row.signed_publication = sync::channelsign::is_signed_content(content);
  } else if (type == "m.sticker") {
    row.body = std::string(kThreadStickerBody);
  } else if (type == "m.room.encrypted") {
    // An event that still has the encrypted type could not be read, but its relation is in the
    // clear. Keeping it as a placeholder row lets thread_relations go on to the replies below it.
    row.body = std::string(kThreadEncryptedBody);
  } else {
    return std::nullopt;
  }
  row.event_id = *id;
  row.sender = str_or_empty(&ev, "sender");
  row.ts = ts_or_zero(&ev, "origin_server_ts");
  row.mine = row.sender == own_user_id;
  row.in_reply_to = std::move(parent);
  row.thread_root = thread_root_from_content(content);
  return row;
}

// Asks for one page and follows no paging token, so the limit of 50 sent with the request bounds
// the list.
Result<OJson> room_thread_roots(const Context& ctx, app::AppState& state, std::string_view room_id) {
  auto client = MVX_TRY(session::client_from(state));
  if (!client->access_token()) return make_error(std::string(kNoSession));
  auto answer = MVX_TRY(get_json(ctx, *client, {"_matrix", "client", "v1", "rooms", std::string(room_id), "threads"},
                                 {{"limit", std::to_string(kThreadPageLimit)}, {"include", "all"}}));
  if (!answer.body) {
    std::cerr << fmt::format("[room_thread_roots] {} HTTP {}\n", room_id, status_text(answer.status));
    return make_error(fmt::format("room_thread_roots HTTP {}", status_text(answer.status)));
  }
  const OJson body(*answer.body);
  OJson out = OJson::array();
  const OJson* chunk = obj_member(&body, "chunk");
  // An answer without a usable chunk counts as a room with no threads, not as an error.
  if (!chunk || !chunk->is_array()) return out;
  for (const auto& el : *chunk) {
    auto id = str_member(&el, "event_id");
    if (!id || id->empty()) continue;
    const OJson* thread = obj_member(obj_member(obj_member(&el, "unsigned"), "m.relations"), "m.thread");
    const OJson* latest = obj_member(thread, "latest_event");
    const OJson* latest_ts = obj_member(latest, "origin_server_ts");
    OJson row = OJson::object();
    row["rootEventId"] = *id;
    row["count"] = uint_member(thread, "count").value_or(0);
    // The integer test is needed because ts_or_zero alone would give 0 for a missing time. A root
    // sent at 1000 whose latest event is from 5000 gets 5000; without that latest event it gets
    // its own 1000.
    row["latestTs"] = latest_ts && latest_ts->is_number_integer() ? ts_or_zero(latest, "origin_server_ts")
                                                                  : ts_or_zero(&el, "origin_server_ts");
    out.push_back(std::move(row));
  }
  return out;
}

Result<OJson> thread_relations(const Context& ctx, app::AppState& state, std::string_view room_id,
                               std::string_view root_event_id) {
  auto r = MVX_TRY(timeline_room(ctx, state, room_id));
  auto& client = *r.client;
  if (!client.access_token()) return make_error(std::string(kNoSession));
  const std::string own = own_user_id(client);

  // Starting with the root in the set keeps it out of its own replies, and ids already seen are
  // not followed again, so relations that form a loop come to an end.
  std::unordered_set<std::string> seen{std::string(root_event_id)};
  std::vector<std::string> parents{std::string(root_event_id)};
  std::vector<ThreadRelationDto> rows;
  int requests = 0;
  // Level 0 asks about the root itself, so the rows reach at most five steps below it. An empty
  // parent list ends the walk earlier.
  for (int level = 0; level < kMaxLevels && !parents.empty() && requests < kMaxRelationRequests; ++level) {
    std::vector<std::string> next;
    for (const auto& parent : parents) {
      std::optional<std::string> token;
      // The budget is tested here as well because a single level can use it up. If the root's one
      // page gives 30 replies, 23 requests remain, so at most 23 of those replies are asked about;
      // the rest are passed over without an error, and the rows found so far are still returned.
      while (requests < kMaxRelationRequests) {
        matrix::Query query{{"limit", std::to_string(kThreadPageLimit)}};
        if (token) query.emplace_back("from", *token);
        // A transport failure or a body that is not JSON leaves the whole command with an error
        // and discards the rows gathered so far, unlike an HTTP status, which ends only this
        // parent.
        auto answer = MVX_TRY(get_json(
            ctx, client, {"_matrix", "client", "v1", "rooms", std::string(room_id), "relations", parent}, query));
        ++requests;
        if (!answer.body) {
          std::cerr << fmt::format("[thread_relations] {} parent={} HTTP {}\n", room_id, parent,
                                   status_text(answer.status));
          break;
        }
        const matrix::Json& body = *answer.body;
        if (const matrix::Json* chunk = matrix::array_member(body, "chunk")) {
          for (const auto& el : *chunk) {
            auto ev = sync::decrypted_event_json_opt(ctx, client, r.id, matrix::dump_json(el), true);
            if (!ev) continue;
            auto id = str_member(&*ev, "event_id");
            if (!id || seen.count(*id)) continue;
            auto row = thread_relation_row(*ev, own);
            if (!row) continue;
            // Only accepted rows are recorded and followed, so whatever hangs below a reaction or
            // an edit is not looked up through it.
            seen.insert(row->event_id);
            // New ids go to a separate list because the loop is iterating over parents, and
            // growing that vector could invalidate the reference in use.
            next.push_back(row->event_id);
            rows.push_back(std::move(*row));
          }
        }
        // A missing or empty token marks the last page of this parent; otherwise the next request
        // continues from it.
        auto nb = matrix::string_member(body, "next_batch");
        if (!nb || nb->empty()) break;
        token = std::move(nb);
      }
    }
    parents = std::move(next);
  }

  // Each distinct sender is resolved once and reused for their other rows. The output keeps the
  // order of discovery, level by level, and is not sorted by time.
  std::unordered_map<std::string, std::string> names;
  OJson out = OJson::array();
  for (auto& row : rows) {
    auto it = names.find(row.sender);
    if (it == names.end()) it = names.emplace(row.sender, history_sender_name(r.room, row.sender)).first;
    row.sender_name = it->second;
    out.push_back(to_json(row));
  }
  return out;
}

}  // namespace mvx::timeline
