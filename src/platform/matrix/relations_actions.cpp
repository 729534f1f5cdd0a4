/*
 * Fetches the events around an event, the events that relate to it, and a room's threads, and
 * turns the JSON answers into typed pages. Each get_* function puts its options into a path and
 * query, sends a GET through Client::request(), hands the body to the matching parse_* function
 * and then resolves the parsed events in place. The parse_* functions do no I/O, so they also work
 * on a body obtained elsewhere. A failed request or an answer of the wrong shape returns before
 * any event is resolved, while a single malformed event is only counted in `skipped`.
 */
#include "platform/matrix/relations_actions.h"

#include <fmt/format.h>

#include "platform/matrix/api_paths.h"

namespace mvx::matrix {

using detail::v1;
using detail::v3;

namespace {

Status require_object(const Json& body, std::string_view what) {
  if (!body.is_object()) return Error(ErrorKind::Parse, fmt::format("{}: the answer is not an object", what));
  return ok_status();
}

// A missing array is an error rather than an empty page, because an empty page would read as "no
// results". The count is added to `skipped`, not assigned, so whatever the caller has counted so
// far is kept.
Result<std::vector<TimelineEvent>> required_events(const Json& body, std::string_view key, std::string_view what,
                                                   size_t& skipped) {
  const Json* chunk = array_member(body, key);
  if (chunk == nullptr) return Error(ErrorKind::Parse, fmt::format("{}: the answer has no \"{}\" array", what, key));
  size_t n = 0;
  auto out = detail::unresolved_events(chunk, &n);
  skipped += n;
  return out;
}

}  // namespace

// Only a body that is not an object fails the parse. An absent "event" leaves out.event empty and
// adds nothing to `skipped`; a malformed one also leaves it empty but adds 1.
Result<EventContext> parse_event_context(const Json& body) {
  constexpr std::string_view kWhat = "context";
  MVX_TRY(require_object(body, kWhat));
  EventContext out;
  if (const Json* ev = member(body, "event")) {
    auto parsed = Event::from_json(*ev);
    if (parsed)
      out.event = TimelineEvent{std::move(parsed).value(), std::nullopt, std::nullopt};
    else
      ++out.skipped;
  }
  size_t n = 0;
  out.events_before = detail::unresolved_events(array_member(body, "events_before"), &n);
  out.skipped += n;
  out.events_after = detail::unresolved_events(array_member(body, "events_after"), &n);
  out.skipped += n;
  // State events stay plain Event values: get_event_context() resolves the event itself and its
  // neighbours, not these.
  out.state = parse_events(array_member(body, "state"), &n);
  out.skipped += n;
  out.start = string_member(body, "start");
  out.end = string_member(body, "end");
  return out;
}

Result<EventContext> get_event_context(const Context& ctx, Client& client, const RoomId& room, const EventId& event,
                                       const ContextOptions& options) {
  Query query;
  if (options.limit) query.emplace_back("limit", std::to_string(*options.limit));
  if (options.filter) query.emplace_back("filter", dump_json(*options.filter));
  Json answer = MVX_TRY(client.request(ctx, "GET", v3({"rooms", room.str(), "context", event.str()}), query));
  EventContext out = MVX_TRY(parse_event_context(answer));
  // The inner Event is moved out and the whole TimelineEvent is then replaced by the result, so no
  // moved-from event stays in `out`.
  if (out.event) out.event = client.resolve_event(ctx, room, std::move(out.event->event));
  detail::resolve_all(ctx, client, room, out.events_before);
  detail::resolve_all(ctx, client, room, out.events_after);
  return out;
}

Result<RelationsPage> parse_relations_page(const Json& body) {
  constexpr std::string_view kWhat = "relations";
  MVX_TRY(require_object(body, kWhat));
  RelationsPage out;
  out.chunk = MVX_TRY(required_events(body, "chunk", kWhat, out.skipped));
  out.next_batch = string_member(body, "next_batch");
  out.prev_batch = string_member(body, "prev_batch");
  out.recursion_depth = int_member(body, "recursion_depth");
  return out;
}

// The relation type and the event type are optional trailing path segments in that order, e.g.
// .../relations/{event}/m.thread/m.room.message.
Result<RelationsPage> get_relations(const Context& ctx, Client& client, const RoomId& room, const EventId& event,
                                    const RelationsOptions& options) {
  // Without a relation type in front of it, the event type would land in the relation type's
  // segment and ask for something else.
  if (options.event_type && !options.rel_type)
    return Error(ErrorKind::Generic, "matrix client: relations of an event type need a relation type");
  // An empty string would be pushed as an empty path segment.
  if ((options.rel_type && options.rel_type->empty()) || (options.event_type && options.event_type->empty()))
    return Error(ErrorKind::Generic, "matrix client: empty relation or event type");
  std::vector<std::string> path = v1({"rooms", room.str(), "relations", event.str()});
  if (options.rel_type) path.push_back(*options.rel_type);
  if (options.event_type) path.push_back(*options.event_type);
  Query query = {{"dir", options.dir == Direction::Backward ? "b" : "f"}};
  if (options.from) query.emplace_back("from", *options.from);
  if (options.to) query.emplace_back("to", *options.to);
  if (options.limit) query.emplace_back("limit", std::to_string(*options.limit));
  // Sent only when true; otherwise the parameter is left out altogether.
  if (options.recurse) query.emplace_back("recurse", "true");
  Json answer = MVX_TRY(client.request(ctx, "GET", std::move(path), query));
  RelationsPage out = MVX_TRY(parse_relations_page(answer));
  detail::resolve_all(ctx, client, room, out.chunk);
  return out;
}

Result<ThreadsPage> parse_threads_page(const Json& body) {
  constexpr std::string_view kWhat = "threads";
  MVX_TRY(require_object(body, kWhat));
  ThreadsPage out;
  out.chunk = MVX_TRY(required_events(body, "chunk", kWhat, out.skipped));
  out.next_batch = string_member(body, "next_batch");
  return out;
}

Result<ThreadsPage> get_threads(const Context& ctx, Client& client, const RoomId& room, const ThreadsOptions& options) {
  // Always sent, unlike `from` and `limit`, which are left to the server when unset.
  Query query = {{"include", options.include == ThreadInclude::Participated ? "participated" : "all"}};
  if (options.from) query.emplace_back("from", *options.from);
  if (options.limit) query.emplace_back("limit", std::to_string(*options.limit));
  Json answer = MVX_TRY(client.request(ctx, "GET", v1({"rooms", room.str(), "threads"}), query));
  ThreadsPage out = MVX_TRY(parse_threads_page(answer));
  detail::resolve_all(ctx, client, room, out.chunk);
  return out;
}

}  // namespace mvx::matrix
